#include "bundle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "config.h"
#include "fakes.h"
#include "platform/folder_walk.h"
#include "platform/fs.h"
#include "support/plist_check.h"
#include "support/run_tool.h"
#include "textfill.h"

namespace tarnwick {
namespace {

using testing::fileMode;
using testing::golden;
using testing::readFile;
using testing::ScopedEnv;
using testing::ScopedTempDir;

class DesktopLauncher : public ::testing::Test {
 protected:
  ScopedTempDir tmp;
  ScopedEnv home{"HOME", tmp.path().c_str()};
  std::string app = tmp / "Desktop/Tarnwick.app";
  std::string plist = app + "/Contents/Info.plist";
  std::string icon = app + "/Contents/Resources/AppIcon.icns";
  std::string exec = app + "/Contents/MacOS/Tarnwick";
  std::string script = tmp / ".tarnwick/start-tarnwick.sh";
};

TEST(BundleTexts, MatchGoldenAndReadAsPropertyLists) {
  EXPECT_EQ(infoPlist("Tarnwick", "top.quenberry.tarnwick", "Tarnwick"),
            golden("Info.plist.golden"));
  EXPECT_EQ(trampoline("/Users/ada/.tarnwick/start-tarnwick.sh"), golden("trampoline.golden"));
  testing::expectValidPlist(golden("Info.plist.golden"));
  // A script-only bundle starts under Rosetta on Apple silicon unless arm64
  // comes first here: Apple's Information Property List reference,
  // LSArchitecturePriority ("An array of the architectures that the app
  // supports, arranged according to their preferred usage"; with x86_64
  // first "the system runs that app under Rosetta translation"); and
  // "Building a universal macOS binary" for apps whose executable is a
  // script. The same page defines the key as the architectures the app
  // supports: an Intel Mac, which the wizard serves too, finds x86_64 there,
  // second, where it never displaces arm64 on Apple silicon.
  const std::string plist = golden("Info.plist.golden");
  EXPECT_EQ(testing::plistValue(plist, "LSArchitecturePriority"), "array:arm64\nx86_64\n");
  EXPECT_EQ(testing::plistValue(plist, "CFBundleExecutable"), "string:Tarnwick");
  EXPECT_EQ(testing::plistValue(plist, "NSHighResolutionCapable"), "true");
  // Markup in a value is escaped, so the document stays well formed.
  const std::string odd = infoPlist("R&D <Tools>", "com.example.r&d", "R&D <Tools>");
  EXPECT_NE(odd.find("<string>R&amp;D &lt;Tools&gt;</string>"), std::string::npos);
  testing::expectValidPlist(odd);
}

TEST_F(DesktopLauncher, CreatesTheBundleAndTheMissingDesktop) {
  ASSERT_FALSE(createDesktopLauncher());
  EXPECT_EQ(readFile(plist), golden("Info.plist.golden"));
  EXPECT_EQ(readFile(icon), iconICNS());
  EXPECT_EQ(readFile(exec), trampoline(script));
  for (const std::string& dir : {tmp / "Desktop", app, app + "/Contents", app + "/Contents/MacOS",
                                 app + "/Contents/Resources"}) {
    EXPECT_EQ(fileMode(dir), 0755u) << dir;
  }
  EXPECT_EQ(fileMode(plist), 0644u);
  EXPECT_EQ(fileMode(icon), 0644u);
  EXPECT_EQ(fileMode(exec), 0755u);
}

TEST_F(DesktopLauncher, RerunRewritesInPlaceKeepingBitsAndForeignFiles) {
  ASSERT_FALSE(makeDirs(app + "/Contents/MacOS", 0755));
  ASSERT_FALSE(makeDirs(app + "/Contents/Resources", 0755));
  const std::string longJunk(50000, 'x');
  for (const auto& [path, mode] : {std::pair{plist, 0600}, {icon, 0640}, {exec, 0700}}) {
    ASSERT_FALSE(writeFile(path, longJunk, 0600));
    ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
  }
  ASSERT_FALSE(writeFile(app + "/Contents/Resources/extra.png", "foreign", 0644));
  ASSERT_FALSE(writeFile(app + "/Contents/MacOS/Helper", "foreign", 0755));

  ASSERT_FALSE(createDesktopLauncher());
  EXPECT_EQ(readFile(plist), golden("Info.plist.golden"));
  EXPECT_EQ(readFile(icon), iconICNS());
  EXPECT_EQ(readFile(exec), trampoline(script));
  EXPECT_EQ(fileMode(plist), 0600u);
  EXPECT_EQ(fileMode(icon), 0640u);
  EXPECT_EQ(fileMode(exec), 0700u);
  EXPECT_EQ(readFile(app + "/Contents/Resources/extra.png"), "foreign");
  EXPECT_EQ(readFile(app + "/Contents/MacOS/Helper"), "foreign");
}

TEST_F(DesktopLauncher, WithoutHomeNothingIsWritten) {
  ScopedEnv noHome("HOME", nullptr);
  Error err;
  {
    testing::ScopedChdir here(tmp.path());
    err = createDesktopLauncher();
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), userHomeDir().err.text());
  EXPECT_FALSE(dirExists(tmp / "Desktop"));
}

// Swaps two names in one step, so that both always exist: renameat2's
// RENAME_EXCHANGE on Linux, renamex_np's RENAME_SWAP on macOS (rename(2)).
bool exchangeNames(const std::string& a, const std::string& b) {
#ifdef __APPLE__
  return ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0;
#else
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
#endif
}

// Another account that may write into the Desktop swaps the names of
// Tarnwick.app and one of the user's own applications, over and over, while
// the bundle is written. Whichever folder the bundle's name led to when it was
// opened receives all three files, the other none: no application is left
// with half of Tarnwick in it. When the name no longer led to that folder
// at the end, the run says so.
TEST_F(DesktopLauncher, AFolderRenamedMeanwhileGetsAllOfTheBundleOrNone) {
  const std::string foo = tmp / "Desktop/Foo.app";
  const char* const kFiles[] = {"Contents/Info.plist", "Contents/Resources/AppIcon.icns",
                                "Contents/MacOS/Tarnwick"};
  auto fill = [&](const std::string& bundle, const std::string& text) {
    std::filesystem::remove_all(bundle);
    for (const char* f : kFiles) {
      const std::string p = bundle + "/" + f;
      ASSERT_FALSE(makeDirs(p.substr(0, p.rfind('/')), 0755));
      ASSERT_FALSE(writeFile(p, text, 0644));
    }
  };
  fill(foo, "foo");
  fill(app, "old");
  if (!exchangeNames(app, foo)) {
    GTEST_SKIP() << "this file system cannot exchange two names: " << std::strerror(errno);
  }
  int mixed = 0;
  for (int run = 0; run < 40 && mixed == 0; ++run) {
    fill(foo, "foo");
    fill(app, "old");
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      while (!stop) exchangeNames(app, foo);
    });
    Error err = createDesktopLauncher();
    stop = true;
    swapper.join();
    if (err) {
      EXPECT_NE(err.text().find("在写入期间被移走或替换"), std::string::npos) << err.text();
    }
    int whole = 0;
    for (const std::string& bundle : {app, foo}) {
      int written = 0;
      for (const char* f : kFiles) {
        const std::string text = readFile(bundle + "/" + f);
        if (text != "foo" && text != "old") ++written;
      }
      if (written == 3) ++whole;
      if (written != 0 && written != 3) ++mixed;
    }
    EXPECT_EQ(whole, 1) << "run " << run;
  }
  EXPECT_EQ(mixed, 0) << "a folder got part of the bundle";
}

// Another account acts at the moment the wizard has just made and opened
// Tarnwick.app/Contents (madeDirHook stops it there), in a folder open to
// that account: an earlier Tarnwick.app left writable by others, or the
// Desktop, which the wizard never changes. In the bundle, the wizard closed
// the folder before making anything in it, and the renaming is refused: the
// bundle is whole and the run succeeds. In the Desktop, the name
// Tarnwick.app can be swapped whatever the wizard does: the run then says
// that the bundle is not where it was written, rather than report success.
TEST(DesktopLauncherRaces, WhatAnotherAccountRenamesMeanwhileNeverPassesForTheBundle) {
  if (!testing::runsAsRoot()) GTEST_SKIP() << "only root can act as another account";
  enum Open { bundle, desktop };
  const struct {
    const char* name;
    Open open;  // the folder left writable by others
    std::function<bool(const std::string& app, const std::string& foo)> attack;
    std::string want;  // "" for success; {{app}} filled in
  } cases[] = {
      {"Contents renamed aside and another put in its place", bundle,
       [](const std::string& app, const std::string&) {
         return ::rename((app + "/Contents").c_str(), (app + "/Contents.aside").c_str()) == 0 &&
                ::mkdir((app + "/Contents").c_str(), 0777) == 0;
       },
       ""},
      {"the bundle swapped with one of the user's own applications", desktop,
       [](const std::string& app, const std::string& foo) { return exchangeNames(app, foo); },
       "创建目录 {{app}} 失败: 文件夹 {{app}} 在写入期间被移走或替换，写入的文件已不在该位置"},
      {"the bundle renamed aside and the account's own folder put in its place", desktop,
       [](const std::string& app, const std::string&) {
         return ::rename(app.c_str(), (app + ".aside").c_str()) == 0 &&
                ::mkdir(app.c_str(), 0777) == 0;
       },
       "创建目录 {{app}} 失败: 文件夹 {{app}} 在写入期间被移走或替换，写入的文件已不在该位置: "
       "文件夹 {{app}} 属于其他账户（uid 12345），安装程序不会写入"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);  // the other account reaches the Desktop
    ScopedEnv home("HOME", tmp.path().c_str());
    const std::string app = tmp / "Desktop/Tarnwick.app", foo = tmp / "Desktop/Foo.app";
    ASSERT_FALSE(makeDirs(app, 0755));
    ASSERT_FALSE(makeDirs(foo + "/Contents", 0755));
    ASSERT_EQ(::chmod((c.open == bundle ? app : tmp / "Desktop").c_str(), 0777), 0);
    int attacks = 0;
    bool attacked = false;
    madeDirHook = [&](const std::string& path) {
      if (path != app + "/Contents") return;
      ++attacks;
      attacked = testing::asAnotherAccount([&] { return c.attack(app, foo); });
    };
    Error err = createDesktopLauncher();
    madeDirHook = nullptr;
    ASSERT_EQ(attacks, 1);
    if (c.want.empty()) {
      EXPECT_FALSE(attacked) << "the other account renamed in a closed folder";
      ASSERT_FALSE(err) << err.text();
      EXPECT_EQ(readFile(app + "/Contents/Info.plist"), golden("Info.plist.golden"));
      EXPECT_EQ(readFile(app + "/Contents/MacOS/Tarnwick"),
                trampoline(tmp / ".tarnwick/start-tarnwick.sh"));
      struct stat st {};
      ASSERT_EQ(::stat((app + "/Contents").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, ::geteuid());
    } else {
      EXPECT_TRUE(attacked) << "the Desktop was open to the other account";
      EXPECT_EQ(err.text(), fillTemplate(c.want, {{"app", app}}));
      EXPECT_FALSE(fileExists(app + "/Contents/MacOS/Tarnwick"));
    }
  }
}

TEST(DesktopLauncherErrors, EachFailureNamesItsStepAndStopsThere) {
  const struct {
    std::string blocker;  // inside the bundle; "Contents" is made a file, the rest folders
    std::string want;     // {{app}}: the bundle's path
    std::vector<std::string> notWritten;
  } cases[] = {
      {"Contents",
       "创建目录 {{app}}/Contents/MacOS 失败: mkdir {{app}}/Contents: not a directory",
       {}},
      {"Contents/Info.plist",
       "写入 Info.plist 失败: rename {{app}}/Contents/Info.plist: is a directory",
       {"Contents/Resources/AppIcon.icns", "Contents/MacOS/Tarnwick"}},
      {"Contents/Resources/AppIcon.icns",
       "写入图标失败: rename {{app}}/Contents/Resources/AppIcon.icns: is a directory",
       {"Contents/MacOS/Tarnwick"}},
      {"Contents/MacOS/Tarnwick",
       "写入可执行文件失败: rename {{app}}/Contents/MacOS/Tarnwick: is a directory",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocker);
    ScopedTempDir tmp;
    ScopedEnv home("HOME", tmp.path().c_str());
    const std::string app = tmp / "Desktop/Tarnwick.app";
    if (c.blocker == "Contents") {
      ASSERT_FALSE(makeDirs(app, 0755));
      testing::writeExecutable(app + "/Contents", "a file");
    } else {
      ASSERT_FALSE(makeDirs(app + "/" + c.blocker, 0755));
    }
    Error err = createDesktopLauncher();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), fillTemplate(c.want, {{"app", app}}));
    EXPECT_TRUE(err.cause());
    for (const auto& p : c.notWritten) EXPECT_FALSE(fileExists(app + "/" + p)) << p;
    for (const char* dir : {"Contents", "Contents/MacOS", "Contents/Resources"}) {
      for (const std::string& name : testing::listDir(app + "/" + dir)) {
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name << " left behind";
      }
    }
  }
}

// A link where a folder of the bundle goes is never followed: a link in
// the bundle's own place is replaced by the bundle (the application it
// named stays as it was); one deeper in, or above it, is refused with the
// path. A folder of another account on the way is refused too, as that
// account could swap the executable after the wizard wrote it.
TEST(DesktopLauncherErrors, LinksAndOtherAccountsFoldersAreNeverWrittenThrough) {
  enum Obstacle { link, othersFolder };
  const struct {
    std::string at;  // below the home folder
    Obstacle obstacle;
    std::string want;  // "" for success; {{home}}, {{at}} filled in
  } cases[] = {
      {"Desktop/Tarnwick.app", link, ""},
      {"Desktop/Tarnwick.app/Contents", link,
       "创建目录 {{home}}/Desktop/Tarnwick.app/Contents/MacOS 失败: {{at}} 是符号链接，安装程序不会跟随它写入"},
      {"Desktop/Tarnwick.app/Contents/MacOS", link,
       "创建目录 {{home}}/Desktop/Tarnwick.app/Contents/MacOS 失败: {{at}} 是符号链接，安装程序不会跟随它写入"},
      {"Desktop", link,
       "创建目录 {{home}}/Desktop/Tarnwick.app 失败: {{at}} 是符号链接，安装程序不会跟随它写入"},
      {"Desktop/Tarnwick.app", othersFolder,
       "创建目录 {{home}}/Desktop/Tarnwick.app/Contents/MacOS 失败: 文件夹 {{at}} 属于其他账户（uid 12345），安装程序不会写入"},
      {"Desktop/Tarnwick.app/Contents", othersFolder,
       "创建目录 {{home}}/Desktop/Tarnwick.app/Contents/MacOS 失败: 文件夹 {{at}} 属于其他账户（uid 12345），安装程序不会写入"},
      {"Desktop/Tarnwick.app/Contents/Resources", othersFolder,
       "创建目录 {{home}}/Desktop/Tarnwick.app/Contents/Resources 失败: 文件夹 {{at}} 属于其他账户（uid 12345），安装程序不会写入"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at + (c.obstacle == link ? " link" : " another account's"));
    ScopedTempDir tmp;
    const std::string home = tmp / "home";
    ScopedEnv homeEnv("HOME", home.c_str());
    const std::string at = home + "/" + c.at;
    // The user's own application, open to all, which a link leads to.
    const std::string foo = tmp / "Applications/Foo.app";
    ASSERT_FALSE(makeDirs(foo + "/Contents/MacOS", 0755));
    ASSERT_FALSE(makeDirs(foo + "/Contents/Resources", 0755));
    ASSERT_FALSE(makeDirs(foo + "/Desktop/Tarnwick.app/Contents/MacOS", 0755));
    ASSERT_FALSE(writeFile(foo + "/Contents/Info.plist", "Foo's own", 0644));
    ASSERT_EQ(::chmod((foo + "/Contents").c_str(), 0777), 0);
    const std::vector<std::string> fooBefore = testing::listDir(foo + "/Contents/MacOS");
    ASSERT_FALSE(makeDirs(at.substr(0, at.rfind('/')), 0755));
    if (c.obstacle == link) {
      ASSERT_EQ(::symlink(foo.c_str(), at.c_str()), 0);
    } else {
      ASSERT_FALSE(makeDirs(at, 0755));
      if (!testing::giveToAnotherAccount(at)) {
        continue;
      }
    }

    Error err = createDesktopLauncher();
    const std::string app = home + "/Desktop/Tarnwick.app";
    if (c.want.empty()) {
      ASSERT_FALSE(err) << err.text();
      struct stat st {};
      ASSERT_EQ(::lstat(app.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(readFile(app + "/Contents/Info.plist"), golden("Info.plist.golden"));
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.text(), fillTemplate(c.want, {{"home", home}, {"at", at}}));
      EXPECT_TRUE(err.cause());
      EXPECT_FALSE(fileExists(app + "/Contents/Info.plist"));
      EXPECT_FALSE(fileExists(app + "/Contents/MacOS/Tarnwick"));
    }
    EXPECT_EQ(readFile(foo + "/Contents/Info.plist"), "Foo's own");
    EXPECT_EQ(testing::listDir(foo + "/Contents/MacOS"), fooBefore);
    EXPECT_EQ(testing::listDir(foo + "/Contents/Resources"), std::vector<std::string>{});
    EXPECT_EQ(fileMode(foo + "/Contents"), 0777u);
    EXPECT_EQ(testing::listDir(foo + "/Desktop/Tarnwick.app/Contents/MacOS"),
              std::vector<std::string>{});
  }
}

TEST(AppBundle, NameThePlistCannotHoldIsRefusedBeforeAnythingIsWritten) {
  ScopedTempDir tmp;
  for (const auto& [name, id] : {std::pair<std::string, std::string>{"Tar\nnwick", "top.x"},
                                 {"Tarnwick", "top.\x01x"},
                                 {"Tarn\xffwick", "top.x"}}) {
    const std::string bad = name == "Tarnwick" ? id : name;
    Error err = createAppBundle(tmp / "X.app", name, id, "#!/bin/bash\n");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "写入 Info.plist 失败: 含有控制字符或无效的 UTF-8 编码: " + quote(bad));
    EXPECT_FALSE(dirExists(tmp / "X.app"));
  }
}

// The trampoline hands Terminal the script's path as one argument, however
// odd the home folder's name.
TEST(Trampoline, PassesThePathAsOneArgument) {
  ScopedTempDir tmp;
  testing::writeExecutable(tmp / "open",
                           "#!/bin/bash\nprintf '%s\\n' \"$@\" > \"${0%/*}/open.args\"\n");
  const std::string path = "/Users/Ada \"Q\" $HOME `id` \\x it's/.tarnwick/start-tarnwick.sh";
  const std::string exec = tmp / "Tarnwick";
  testing::writeExecutable(exec, trampoline(path));
  ScopedEnv pathEnv("PATH", (tmp.path() + ":/usr/bin:/bin").c_str());
  ProcessResult r = testing::runTool({exec});
  ASSERT_FALSE(r.err) << r.output;
  EXPECT_EQ(readFile(tmp / "open.args"), "-a\nTerminal\n" + path + "\n");
  ProcessResult lint = testing::shellcheck(exec);
  EXPECT_FALSE(lint.err) << lint.output;
}

}  // namespace
}  // namespace tarnwick
