// The Homebrew, Node.js and Tarnwick package steps as the user sees them:
// which dialogs appear with which texts, what a decline returns, and that
// a progress dialog that opened is closed on every path.
#include "main_steps_install.h"

#include <gtest/gtest.h>

#include "config.h"
#include "prereq_support.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::accept;
using testing::cancel;
using testing::DialogAnswer;
using testing::PrereqSandbox;
using testing::readFile;
using testing::ScriptedDialogs;

const char kHomebrewQuestion[] =
    "未检测到 Homebrew（macOS 的软件包管理器，安装 Node.js 需要它）。\n\n点击「安装」将打开一个 "
    "Terminal "
    "窗口自动安装。\n过程中如果弹出系统的「安装命令行开发者工具」窗口，或要求输入开机密码，请按提示"
    "点击/"
    "输入即可。";
const char kNodeTail[] = "\n\n点击「安装」将通过 Homebrew 自动安装 Node.js。";
const char kTimeout[] = "等待超时，请查看 Terminal 窗口输出后重试";

// One line per dialog event: kind, then the text (the title for "progress").
std::vector<std::string> events(const ScriptedDialogs& d) {
  std::vector<std::string> out;
  for (const auto& r : d.shown)
    out.push_back(r.kind + ":" + (r.kind == "progress" ? r.title : r.text));
  return out;
}

std::vector<std::string> countdownEvents(int from, int to) {
  std::vector<std::string> out;
  for (int s = from; s >= to; s -= 2) {
    out.push_back("progress-text:请查看弹出的 Terminal 窗口了解实时进度（超时前约剩 " +
                  std::to_string(s) + " 秒）...");
  }
  return out;
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

void expectInstallQuestion(const ScriptedDialogs& d, const std::string& text) {
  ASSERT_FALSE(d.shown.empty());
  const auto& q = d.shown.front();
  EXPECT_EQ(q.kind, "question");
  EXPECT_EQ(q.text, text);
  EXPECT_EQ(q.title, kWizardTitle);
  EXPECT_EQ(q.okLabel, "安装");
  EXPECT_EQ(q.cancelLabel, "取消");
  EXPECT_EQ(q.icon, Icon::information);
}

TEST(EnsureHomebrewStep, DialogSequences) {
  const std::string q = std::string("question:") + kHomebrewQuestion;
  const std::string progress = "progress:正在安装 Homebrew";
  const std::string first = "progress-text:请在弹出的 Terminal 窗口中完成安装...";
  const std::string close = "progress-close:";
  enum Terminal { nothing, installs, installsAndEnds, endsOnly };
  struct Case {
    const char* what;
    bool brewBefore;
    std::vector<DialogAnswer> answers;
    bool progressFails;
    bool openOnPath;
    Terminal terminal;  // what happens during the first pause
    std::string err;
    std::vector<std::string> shown;
    // clang-format off
  } cases[] = {
      {"brew already under the second prefix", true, {}, false, true, nothing, "", {}},
      {"declined", false, {cancel()}, false, true, nothing, "用户取消", {q}},
      {"installed", false, {accept()}, false, true, installsAndEnds, "",
       {q, progress, first, countdownEvents(899, 899)[0], close}},
      {"installed without a progress dialog", false, {accept()}, true, true, installsAndEnds, "",
       {q, progress}},
      {"script ended without brew", false, {accept()}, false, true, endsOnly,
       "Homebrew 安装未完成或失败，请查看 Terminal 窗口输出后重试",
       {q, progress, first, countdownEvents(899, 899)[0], close}},
      {"time-out, though brew appeared meanwhile", false, {accept()}, false, true, installs, kTimeout,
       concat({{q, progress, first}, countdownEvents(899, 1), {close}})},
      {"Terminal cannot be opened", false, {accept()}, false, false, nothing,
       "无法打开 Terminal 执行: exec: \"open\": executable file not found in $PATH",
       {q, progress, first, close}},
  };
  // clang-format on
  for (const auto& c : cases) {
    PrereqSandbox box;
    if (c.openOnPath) box.stub("open", testing::kRecordingOpen);
    if (c.brewBefore) box.install(box.p2, "brew", "#!/bin/bash\n");
    box.clock.onSleep = [&](int pause) {
      if (pause != 1) return;
      if (c.terminal == installs || c.terminal == installsAndEnds) box.install(box.p1, "brew", "");
      if (c.terminal == installsAndEnds || c.terminal == endsOnly) box.finishStep();
    };
    ScriptedDialogs dialogs(c.answers);
    dialogs.progressFails = c.progressFails;

    EXPECT_EQ(ensureHomebrewStep(dialogs, box.site()).text(), c.err) << c.what;
    EXPECT_EQ(events(dialogs), c.shown) << c.what;
    if (!c.shown.empty()) expectInstallQuestion(dialogs, kHomebrewQuestion);
    EXPECT_EQ(box.stepFolders().size(), c.answers.empty() || c.answers[0].err ? 0u : 1u) << c.what;
  }
}

TEST(EnsureNodeStep, DialogSequences) {
  const std::string tooOld = "Node.js 版本过低（需要 22.19+），当前版本：";
  const std::string progress = "progress:正在安装 Node.js";
  const std::string text =
      "progress-text:已打开 Terminal 窗口安装，请查看该窗口的实时进度（可能需要几分钟）...";
  const std::string close = "progress-close:";
  struct Case {
    const char* what;
    std::string nodeBefore;  // version printed, "" for no node
    bool brew;
    std::vector<DialogAnswer> answers;
    bool progressFails;
    std::string nodeAfter;  // installed during the first pause; "" for none
    bool ends;              // the step script ends during the first pause
    std::string err;
    std::string question;  // "" when no dialog at all
    std::vector<std::string> afterQuestion;
    // clang-format off
  } cases[] = {
      {"sufficient already", "v22.19.0", true, {}, false, "", false, "", "", {}},
      {"missing, declined", "", true, {cancel()}, false, "", false, "用户取消", "未检测到 Node.js", {}},
      {"too old, declined", "v22.18.5", true, {cancel()}, false, "", false, "用户取消",
       tooOld + "v22.18.5", {}},
      {"unparsable counts as too old", "22", true, {cancel()}, false, "", false, "用户取消", tooOld + "22", {}},
      {"no brew", "", false, {accept()}, false, "", false, "未找到 brew", "未检测到 Node.js",
       {progress, text, close}},
      {"installed", "v21.99.0", true, {accept()}, false, "v22.19.0", true, "", tooOld + "v21.99.0",
       {progress, text, close}},
      {"installed without a progress dialog", "", true, {accept()}, true, "v23.0.0", true, "",
       "未检测到 Node.js", {progress}},
      {"still too old afterwards", "v22.18.5", true, {accept()}, false, "v22.18.9", true,
       "安装完成但仍未检测到符合要求的 Node.js 版本", tooOld + "v22.18.5", {progress, text, close}},
      {"time-out", "", true, {accept()}, false, "v22.19.0", false, kTimeout, "未检测到 Node.js",
       {progress, text, close}},
  };
  // clang-format on
  for (const auto& c : cases) {
    PrereqSandbox box;
    box.stub("open", testing::kRecordingOpen);
    if (!c.nodeBefore.empty()) box.install(box.p1, "node", testing::nodePrinting(c.nodeBefore));
    if (c.brew) box.install(box.p2, "brew", "#!/bin/bash\n");
    box.clock.onSleep = [&](int pause) {
      if (pause != 1) return;
      if (!c.nodeAfter.empty()) box.install(box.p1, "node", testing::nodePrinting(c.nodeAfter));
      if (c.ends) box.finishStep();
    };
    ScriptedDialogs dialogs(c.answers);
    dialogs.progressFails = c.progressFails;

    EXPECT_EQ(ensureNodeStep(dialogs, box.site()).text(), c.err) << c.what;
    if (c.question.empty()) {
      EXPECT_TRUE(dialogs.shown.empty()) << c.what;
      continue;
    }
    expectInstallQuestion(dialogs, c.question + kNodeTail);
    std::vector<std::string> want = {"question:" + c.question + kNodeTail};
    want.insert(want.end(), c.afterQuestion.begin(), c.afterQuestion.end());
    EXPECT_EQ(events(dialogs), want) << c.what;
    if (c.err == kTimeout) {
      EXPECT_EQ(box.clock.sleeps.size(), 300u) << "600 s in two-second pauses";
    }
  }
}

// The generated body really runs (Terminal played by the stand-in open):
// the official source first with the source variables removed, then the
// mirrors in table order, stopping at the first success.
TEST(EnsureNodeStep, TriesThePackageSourcesInOrderInTerminal) {
  const std::string m1(homebrewBottleDomains[1]), m2(homebrewBottleDomains[2]);
  struct Case {
    const char* what;
    std::string succeedsWith;  // bottle domain at which brew succeeds; "none"
    std::string err;
    std::string brewLog;
    std::string logEnd;
    // clang-format off
  } cases[] = {
      {"first mirror succeeds", m1, "", "install node||\ninstall node|" + m1 + "|" + m1 + "/api\n",
       "Node.js 安装成功\n"},
      {"every source fails", "none", "安装完成但仍未检测到符合要求的 Node.js 版本",
       "install node||\ninstall node|" + m1 + "|" + m1 + "/api\ninstall node|" + m2 + "|" + m2 + "/api\n",
       "所有源均安装失败\n"},
  };
  // clang-format on
  for (const auto& c : cases) {
    PrereqSandbox box;
    box.stub("open", testing::kRunningOpen);
    testing::ScopedEnv stale("HOMEBREW_BOTTLE_DOMAIN", "https://stale.example");
    const std::string log = box.root / "brew.log";
    box.install(box.p1, "brew",
                "#!/bin/bash\n"
                "echo \"$1 $2|$HOMEBREW_BOTTLE_DOMAIN|$HOMEBREW_API_DOMAIN\" >> \"" +
                    log +
                    "\"\n"
                    "[ \"$HOMEBREW_BOTTLE_DOMAIN\" = \"" +
                    c.succeedsWith +
                    "\" ] || exit 1\n"
                    "printf '#!/bin/bash\\necho v22.20.0\\n' > \"" +
                    box.p1 +
                    "/bin/node\"\n"
                    "/bin/chmod 755 \"" +
                    box.p1 + "/bin/node\"\n");
    testing::FastClock clock;
    ScriptedDialogs dialogs({accept()});

    EXPECT_EQ(ensureNodeStep(dialogs, {box.prefixes(), &clock}).text(), c.err) << c.what;
    EXPECT_EQ(readFile(log), c.brewLog) << c.what;
    ASSERT_EQ(box.stepFolders().size(), 1u);
    const std::string installLog = readFile(box.stepFolders()[0] + "/install.log");
    EXPECT_TRUE(
        installLog.size() >= c.logEnd.size() &&
        installLog.compare(installLog.size() - c.logEnd.size(), c.logEnd.size(), c.logEnd) == 0)
        << c.what << ": " << installLog;
  }
}

TEST(InstallTarnwickStep, DialogSequences) {
  const std::string progress = "progress:正在安装 Tarnwick";
  const std::string text = "progress-text:正在安装，请稍候（约 1-2 分钟）...";
  const std::string close = "progress-close:";
  const std::string official(CFG.NPMRegistryOfficial);
  struct Case {
    const char* what;
    bool tarnwickOnPath;
    std::string npm;  // "" for no npm
    bool progressFails;
    std::string err;
    std::vector<std::string> shown;
    // clang-format off
  } cases[] = {
      {"already installed", true, "exit 0", false, "", {}},
      {"installed", false, "exit 0", false, "", {progress, text, close}},
      {"installed without a progress dialog", false, "exit 0", true, "", {progress}},
      {"npm fails", false, "echo nope; exit 1", false, "镜像 " + official + " 安装失败: exit status 1\nnope\n",
       {progress, text, close}},
      {"no npm", false, "", false, "未找到 npm（Node.js 安装可能未生效）", {progress, text, close}},
  };
  // clang-format on
  for (const auto& c : cases) {
    PrereqSandbox box;
    const std::string log = box.root / "npm.log";
    if (c.tarnwickOnPath) box.stub("tarnwick", "#!/bin/bash\n");
    if (!c.npm.empty())
      box.install(box.p1, "npm", "#!/bin/bash\necho ran >> \"" + log + "\"\n" + c.npm + "\n");
    ScriptedDialogs dialogs;
    dialogs.progressFails = c.progressFails;

    EXPECT_EQ(installTarnwickStep(dialogs, box.prefixes()).text(), c.err) << c.what;
    EXPECT_EQ(events(dialogs), c.shown) << c.what;
    if (c.tarnwickOnPath) {
      EXPECT_EQ(readFile(log), "") << "npm must not run";
    }
  }
}

}  // namespace
}  // namespace tarnwick
