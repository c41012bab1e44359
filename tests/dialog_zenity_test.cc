#include "platform/dialog_zenity.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fakes.h"
#include "platform/utf8.h"

namespace tarnwick {
namespace {

using testing::readFile;
using testing::ScopedEnv;
using testing::ScopedTempDir;
using testing::writeExecutable;

std::vector<std::string> splitNul(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('\0', i);
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// A stand-in zenity that records its arguments (NUL-separated), its
// environment and its standard input, then answers with `answer` (bash).
class FakeZenity {
 public:
  explicit FakeZenity(const std::string& answer = "exit 0") { setAnswer(answer); }

  void setAnswer(const std::string& answer) {
    writeExecutable(path(),
                    "#!/bin/bash\n"
                    "d='" +
                        dir_.path() +
                        "'\n"
                        "printf '%s\\0' \"$@\" > \"$d/argv\"\n"
                        "env -0 > \"$d/env\"\n"
                        "cat > \"$d/stdin\"\n" +
                        answer + "\n");
  }
  std::string path() const { return dir_ / "zenity"; }
  std::string file(const char* name) const { return dir_ / name; }
  std::vector<std::string> argv() const { return splitNul(readFile(dir_ / "argv")); }
  std::vector<std::string> env() const { return splitNul(readFile(dir_ / "env")); }
  std::string input() const { return readFile(dir_ / "stdin"); }

 private:
  ScopedTempDir dir_;
};

// Texts a product dialog may hold: Chinese, full-width punctuation, markup
// characters, an underscore, a backslash and line breaks.
const std::string kText = "安装 <b>Node.js</b> & npm：\n路径 C:\\tmp\\n_x";

TEST(ZenityDialogsTest, EachKindRunsTheExpectedArguments) {
  struct Case {
    const char* name;
    std::function<Error(Dialogs&)> show;
    std::vector<std::string> argv;
  };
  const std::vector<Case> cases = {
      {"question",
       [](Dialogs& d) {
         return d.question({kText, "标题 <i>", "开始_配置", "不用，手动启动", Icon::information});
       },
       {"--question", "--title=标题 <i>", "--text=" + kText, "--no-markup", "--ok-label=开始__配置",
        "--cancel-label=不用，手动启动", "--icon-name=dialog-information"}},
      {"question without labels or icon",
       [](Dialogs& d) {
         return d.question({"x", "t", "", "", Icon::none});
       },
       {"--question", "--title=t", "--text=x", "--no-markup", "--ok-label=OK",
        "--cancel-label=Cancel"}},
      {"information without OK label",
       [](Dialogs& d) {
         return d.information({kText, "t", "", Icon::warning});
       },
       {"--info", "--title=t", "--text=" + kText, "--no-markup", "--ok-label=OK",
        "--icon-name=dialog-warning"}},
      {"information with OK label",
       [](Dialogs& d) {
         return d.information({"完成了", "t", "完成", Icon::question});
       },
       {"--info", "--title=t", "--text=完成了", "--no-markup", "--ok-label=完成",
        "--icon-name=dialog-question"}},
      {"error",
       [](Dialogs& d) {
         return d.error({kText, "t", "", Icon::error});
       },
       {"--error", "--title=t", "--text=" + kText, "--no-markup", "--ok-label=OK",
        "--icon-name=dialog-error"}},
      {"visible entry",
       [](Dialogs& d) {
         return d.entry({kText, "t", false}).err;
       },
       {"--entry", "--title=t", "--text=安装 <b>Node.js</b> & npm：\n路径 C:\\\\tmp\\\\n__x",
        "--ok-label=确定", "--cancel-label=取消"}},
      {"hidden entry",
       [](Dialogs& d) {
         return d.entry({"API_Key:", "t", true}).err;
       },
       {"--entry", "--title=t", "--text=API__Key:", "--ok-label=确定", "--cancel-label=取消",
        "--hide-text"}},
      {"list",
       [](Dialogs& d) {
         return d.list({kText, {"a"}, "t"}).err;
       },
       {"--list", "--title=t",
        "--text=安装 &lt;b&gt;Node.js&lt;/b&gt; &amp; npm：\n路径 C:\\\\tmp\\\\n_x",
        "--ok-label=确定", "--cancel-label=取消", "--width=520", "--height=520", "--hide-header",
        "--column="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeZenity zenity;
    auto dialogs = makeZenityDialogs(zenity.path());
    EXPECT_FALSE(c.show(*dialogs));
    EXPECT_EQ(zenity.argv(), c.argv);
  }
}

// Linux refuses to start a program with one argument over 128 KiB: such
// a text is cut to fit, on a character boundary, and ends in "…".
TEST(ZenityDialogsTest, TextTooLongForOneArgumentIsShortened) {
  constexpr size_t kMax = 32 * 4096 - 1;  // MAX_ARG_STRLEN less the NUL
  std::string longText;
  while (longText.size() < 200000) longText += "汉_&\\<😀 ";
  struct Case {
    const char* name;
    std::string text;
    std::function<Error(Dialogs&, const std::string&)> show;
    std::string full;  // the --text argument had it no limit
  };
  auto all = [](std::string text, std::string_view from, std::string_view to) {
    for (size_t i = text.find(from); i != std::string::npos; i = text.find(from, i + to.size()))
      text.replace(i, from.size(), to);
    return text;
  };
  const std::string fits(kMax - 7, 'x');  // "--text=" and this: exactly the limit
  const std::vector<Case> cases = {
      {"question", longText,
       [](Dialogs& d, const std::string& t) {
         return d.question({t, "t", "是", "否", Icon::none});
       },
       "--text=" + longText},
      {"error", longText,
       [](Dialogs& d, const std::string& t) {
         return d.error({t, "t", "", Icon::error});
       },
       "--text=" + longText},
      {"entry", longText,
       [](Dialogs& d, const std::string& t) {
         return d.entry({t, "t", true}).err;
       },
       "--text=" + all(all(longText, "\\", "\\\\"), "_", "__")},
      {"list", longText,
       [](Dialogs& d, const std::string& t) {
         return d.list({t, {"a"}, "t"}).err;
       },
       "--text=" +
           all(all(all(all(longText, "\\", "\\\\"), "&", "&amp;"), "<", "&lt;"), ">", "&gt;")},
      {"exactly the limit", fits,
       [](Dialogs& d, const std::string& t) {
         return d.information({t, "t", "", Icon::none});
       },
       "--text=" + fits},
      {"one byte more", fits + "y",
       [](Dialogs& d, const std::string& t) {
         return d.information({t, "t", "", Icon::none});
       },
       "--text=" + fits + "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeZenity zenity;
    auto dialogs = makeZenityDialogs(zenity.path());
    Error err = c.show(*dialogs, c.text);
    ASSERT_FALSE(err) << err.text().substr(0, 200);  // zenity was started
    std::string arg;
    for (const auto& a : zenity.argv()) {
      if (a.rfind("--text=", 0) == 0) arg = a;
    }
    if (c.full.size() <= kMax) {
      EXPECT_EQ(arg, c.full);
      continue;
    }
    EXPECT_LE(arg.size(), kMax);
    EXPECT_GT(arg.size(), kMax - 12) << "cut far shorter than needed";
    const std::string ellipsis = "…";
    ASSERT_GE(arg.size(), ellipsis.size());
    EXPECT_EQ(arg.substr(arg.size() - ellipsis.size()), ellipsis);
    const std::string kept = arg.substr(0, arg.size() - ellipsis.size());
    EXPECT_EQ(c.full.compare(0, kept.size(), kept), 0) << "not a prefix of the text";
    // Cut between characters and between escapes: the rest of the full
    // argument starts a new character and a new escape.
    char32_t cp;
    EXPECT_GT(decodeUTF8(c.full, kept.size(), &cp), 0u);
    if (std::string_view(c.name) == "list") {
      EXPECT_EQ(std::count(kept.begin(), kept.end(), '&'),
                std::count(kept.begin(), kept.end(), ';'));
    }
  }
}

TEST(ZenityDialogsTest, ChildGetsUTF8LocaleAndNoExitCodeOverrides) {
  ScopedEnv lcAll("LC_ALL", "C");
  ScopedEnv cancel("ZENITY_CANCEL", "0");
  ScopedEnv dialogOk("DIALOG_OK", "1");
  ScopedEnv keep("TARNWICK_TEST_KEEP", "yes");
  FakeZenity zenity;
  ASSERT_FALSE(
      makeZenityDialogs(zenity.path())->question({"是否继续？", "t", "是", "否", Icon::none}));
  std::vector<std::string> env = zenity.env();
  EXPECT_EQ(std::count(env.begin(), env.end(), "LC_ALL=C.UTF-8"), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "LC_ALL=C"), 0);
  EXPECT_EQ(std::count(env.begin(), env.end(), "TARNWICK_TEST_KEEP=yes"), 1);
  for (const auto& e : env) {
    EXPECT_NE(e.rfind("ZENITY_", 0), 0u) << e;
    EXPECT_NE(e.rfind("DIALOG_", 0), 0u) << e;
  }
}

TEST(ZenityDialogsTest, ListItemsGoOnStandardInputOneRowEach) {
  FakeZenity zenity("printf 'two lines\\n'");
  auto chosen = makeZenityDialogs(zenity.path())
                    ->list({"选择模型",
                            {"--help", "-x", "two\nlines", "a\r\nb\rc", std::string("n\0ul", 4),
                             "line\u2028sep", "para\u2029sep", "gpt-4o"},
                            "t"});
  ASSERT_FALSE(chosen.err) << chosen.err.text();
  // The row that was shown maps back to the item as given.
  EXPECT_EQ(chosen.value, "two\nlines");
  EXPECT_EQ(zenity.input(), "--help\n-x\ntwo lines\na b c\nn ul\nline sep\npara sep\ngpt-4o\n");
  // No cell among the arguments.
  EXPECT_EQ(zenity.argv().back(), "--column=");
}

// A noisy zenity that writes 1 MiB of warnings before it reads a list of
// 10,000 ids. The stand-in ends itself after 20 s, so a wizard that waits
// on it fails here instead of hanging.
TEST(ZenityDialogsTest, AZenityThatFloodsItsErrorOutputBeforeReadingCannotHoldTheWizard) {
  FakeZenity zenity;
  writeExecutable(zenity.path(),
                  "#!/bin/bash\n"
                  "[ -z \"$UNDER_TIMEOUT\" ] && UNDER_TIMEOUT=1 exec timeout -s KILL 20 \"$0\"\n"
                  "head -c 1048576 /dev/zero | tr '\\0' w >&2\n"
                  "cat > '" +
                      zenity.file("stdin") +
                      "'\n"
                      "sed -n 5000p '" +
                      zenity.file("stdin") + "'\n");
  std::vector<std::string> ids;
  for (int i = 1; i <= 10000; ++i) ids.push_back("vendor/model-" + std::to_string(i));
  auto chosen = makeZenityDialogs(zenity.path())->list({"选择模型", ids, "t"});
  ASSERT_FALSE(chosen.err) << chosen.err.text().substr(0, 200);
  EXPECT_EQ(chosen.value, "vendor/model-5000");
  const std::string input = zenity.input();
  EXPECT_EQ(std::count(input.begin(), input.end(), '\n'), 10000);
}

TEST(ZenityDialogsTest, OutputsLoseOneTrailingLineBreak) {
  struct Case {
    const char* answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"printf 'sk-abc\\n'", "sk-abc"},
      {"printf 'sk-abc\\n\\n'", "sk-abc\n"},
      {"printf ' 空格 \\n'", " 空格 "},
      {"exit 0", ""},  // a list confirmed with nothing chosen
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeZenity zenity(c.answer);
    auto dialogs = makeZenityDialogs(zenity.path());
    auto entered = dialogs->entry({"API Key", "t", true});
    ASSERT_FALSE(entered.err) << entered.err.text();
    EXPECT_EQ(entered.value, c.want);
    auto chosen = dialogs->list({"p", {"a", "b"}, "t"});
    ASSERT_FALSE(chosen.err) << chosen.err.text();
    EXPECT_EQ(chosen.value, c.want);
  }
}

TEST(ZenityDialogsTest, ExitStatusesTellCancelFromFailure) {
  struct Case {
    const char* answer;
    bool canceled;
    const char* inError;  // part of the failure's text
  };
  const std::vector<Case> cases = {
      {"exit 1", true, ""},
      {"echo 'Gtk-Message: 10:00:00.000: GtkDialog mapped without a transient parent' >&2; exit 1",
       true, ""},
      {"echo '(zenity:42): Gtk-WARNING **: cannot open display: :9' >&2; exit 1", false,
       "cannot open display: :9"},
      // GTK 4's words, in whatever letter case.
      {"echo 'Failed to open display' >&2; exit 1", false, "Failed to open display"},
      {"echo 'FAILED TO OPEN DISPLAY' >&2; exit 1", false, "FAILED TO OPEN DISPLAY"},
      {"echo 'This option is not available. Please see --help for all possible usages.' >&2; "
       "exit 255",
       false, "exit status 255: This option is not available."},
      {"exit 5", false, "exit status 5"},
      {"kill -TERM $$", false, "signal: terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeZenity zenity(c.answer);
    auto dialogs = makeZenityDialogs(zenity.path());
    std::vector<Error> errs = {
        dialogs->question({"q", "t", "好", "不", Icon::none}),
        dialogs->information({"i", "t", "", Icon::none}),
        dialogs->entry({"e", "t", false}).err,
        dialogs->list({"l", {"a"}, "t"}).err,
    };
    for (const Error& err : errs) {
      ASSERT_TRUE(err);
      if (c.canceled) {
        EXPECT_EQ(err.text(), kDialogCanceled);
      } else {
        EXPECT_NE(err.text(), kDialogCanceled);
        EXPECT_NE(err.text().find(c.inError), std::string::npos) << err.text();
        EXPECT_EQ(err.text().find("transient parent"), std::string::npos) << err.text();
      }
    }
  }
}

TEST(ZenityDialogsTest, MissingZenityFailsEveryDialogAtOnce) {
  ScopedTempDir dir;
  for (const std::string& path : {std::string(), dir / "no-such-zenity"}) {
    SCOPED_TRACE(path);
    auto dialogs = makeZenityDialogs(path);
    std::vector<Error> errs = {
        dialogs->question({"q", "t", "好", "不", Icon::none}),
        dialogs->information({"i", "t", "", Icon::none}),
        dialogs->error({"e", "t", "", Icon::none}),
        dialogs->entry({"e", "t", true}).err,
        dialogs->list({"l", {"a"}, "t"}).err,
        dialogs->progress("p").err,
    };
    for (const Error& err : errs) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.text(), kDialogCanceled);
    }
  }
}

// The stand-in progress window copies each input line as it arrives, and
// only after a pause following end of input marks that it has exited.
TEST(ZenityDialogsTest, ProgressTextsArriveAsLinesAndCloseWaitsForExit) {
  FakeZenity zenity;
  const std::string lines = zenity.file("lines");
  const std::string exited = zenity.file("exited");
  writeExecutable(zenity.path(),
                  "#!/bin/bash\n"
                  "printf '%s\\0' \"$@\" > '" +
                      zenity.file("argv") +
                      "'\n"
                      "while IFS= read -r line; do printf '%s\\n' \"$line\" >> '" +
                      lines +
                      "'; done\n"
                      "sleep 0.3\n"
                      "touch '" +
                      exited + "'\n");
  auto dialogs = makeZenityDialogs(zenity.path());
  auto progress = dialogs->progress("正在安装 Homebrew");
  ASSERT_FALSE(progress.err) << progress.err.text();
  progress.value->setText(std::string("剩余\0 898 秒", 15));
  progress.value->setText("第一行\n第二行 <a&b> C:\\n");
  progress.value->close();
  EXPECT_EQ(::access(exited.c_str(), F_OK), 0) << "close() returned before zenity exited";
  EXPECT_EQ(readFile(lines), "#剩余  898 秒\n#第一行\\n第二行 <a&b> C:\\\\n\n");
  // An empty text, not zenity's English "Running...", until the first one.
  EXPECT_EQ(zenity.argv(),
            (std::vector<std::string>{"--progress", "--title=正在安装 Homebrew",
                                      "--text=", "--pulsate", "--no-cancel", "--auto-close"}));
  progress.value->close();  // a second close is harmless
}

TEST(ZenityDialogsTest, ProgressWindowThatDiedIsSurvived) {
  // The wizard ignores SIGPIPE, but the backend must not depend on it: run
  // this with the default disposition, which would end the test binary.
  struct sigaction dfl {
  }, old{};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &old);

  FakeZenity zenity;
  const std::string pidFile = zenity.file("pid");
  writeExecutable(zenity.path(), "#!/bin/bash\necho $$ > '" + pidFile + "'\nexit 0\n");
  auto progress = makeZenityDialogs(zenity.path())->progress("t");
  ASSERT_FALSE(progress.err);
  // Wait until the stand-in is gone (a zombie holds no pipe ends).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool dead = false;
  while (!dead && std::chrono::steady_clock::now() < deadline) {
    std::string pid = readFile(pidFile);
    if (!pid.empty() && pid.back() == '\n') {
      std::string stat = readFile("/proc/" + pid.substr(0, pid.size() - 1) + "/stat");
      size_t paren = stat.rfind(')');
      dead = stat.empty() || (paren != std::string::npos && stat.substr(paren + 2, 1) == "Z");
    }
    if (!dead) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(dead);
  progress.value->setText("无人接收");
  progress.value->setText(std::string(200000, 'x'));
  progress.value->close();
  progress.value.reset();

  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  ::sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
}  // namespace tarnwick
