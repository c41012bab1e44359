#include "main_driver.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "config.h"
#include "fakes.h"

namespace tarnwick {
namespace {

using testing::accept;
using testing::answer;
using testing::cancel;
using testing::ScriptedDialogs;

const char kWelcome[] =
    "本程序将自动完成 Tarnwick 的安装与配置：\n\n  • 自动检测/安装 Homebrew、Node.js\n  • "
    "自动安装 Tarnwick 并配置全球主流模型\n\n准备好后点击「开始配置」。";
const char kClosing[] =
    "✓  Tarnwick 已安装并配置完成！\n\n双击桌面上的「Tarnwick」图标即可启动。\n\n"
    "首次启动网关约需 30-50 秒，请耐心等待。";

// Fake steps that succeed and record which ran, with what arguments.
struct FakeRun {
  std::vector<std::string> calls;
  Error homebrew, node, tarnwick, config, script, bundle, logs, autostart;
  Result<std::string> key{"sk-0123456789", {}};
  Result<std::string> model{"gpt-4o", {}};
  Result<bool> sandbox{true, {}};

  WizardSteps steps() {
    WizardSteps s;
    s.ensureHomebrewStep = [this] { return called("homebrew", homebrew); };
    s.ensureNodeStep = [this] { return called("node", node); };
    s.installTarnwickStep = [this] { return called("tarnwick", tarnwick); };
    s.resolveBaseURL = [this] {
      calls.push_back("baseURL");
      return std::string("https://api.example");
    };
    s.apiKeyStep = [this](const std::string& baseURL) {
      calls.push_back("apiKey " + baseURL);
      return key;
    };
    s.modelPickStep = [this](const std::string& baseURL, const std::string& apiKey) {
      calls.push_back("model " + baseURL + " " + apiKey);
      return model;
    };
    s.sandboxStep = [this] {
      calls.push_back("sandbox");
      return sandbox;
    };
    s.writeConfig = [this](const std::string& b, const std::string& k, const std::string& m,
                           bool strict) {
      calls.push_back("config " + b + " " + k + " " + m + (strict ? " strict" : " open"));
      return config;
    };
    s.writeLaunchScript = [this] { return called("script", script); };
    s.createDesktopLauncher = [this] { return called("bundle", bundle); };
    s.makeLogDir = [this] { return called("logs", logs); };
    s.enableAutoStart = [this] { return called("autostart", autostart); };
    return s;
  }

  Error called(const char* name, const Error& result) {
    calls.push_back(name);
    return result;
  }
};

const std::vector<std::string> kAllSteps = {
    "homebrew", "node", "tarnwick", "baseURL", "apiKey https://api.example",
    "model https://api.example sk-0123456789", "sandbox",
    "config https://api.example sk-0123456789 gpt-4o strict", "script", "bundle", "logs",
    "autostart"};

TEST(WizardDriver, HappyPathRunsEveryStepInOrderAndShowsTheExactDialogs) {
  FakeRun run;
  ScriptedDialogs dialogs({accept(), accept()});
  runWizard(dialogs, run.steps());

  EXPECT_EQ(run.calls, kAllSteps);
  ASSERT_EQ(dialogs.shown.size(), 3u);
  const auto& welcome = dialogs.shown[0];
  EXPECT_EQ(welcome.kind, "question");
  EXPECT_EQ(welcome.title, "Tarnwick 安装配置工具（macOS）");
  EXPECT_EQ(welcome.text, kWelcome);
  EXPECT_EQ(welcome.okLabel, "开始配置");
  EXPECT_EQ(welcome.cancelLabel, "取消");
  EXPECT_EQ(welcome.icon, Icon::information);

  const auto& autostart = dialogs.shown[1];
  EXPECT_EQ(autostart.kind, "question");
  EXPECT_EQ(autostart.title, kWizardTitle);
  EXPECT_EQ(autostart.text, "是否要在开机时自动启动 Tarnwick？\n（可以随时在系统设置的登录项里关闭）");
  EXPECT_EQ(autostart.okLabel, "开机自启");
  EXPECT_EQ(autostart.cancelLabel, "不用，手动启动");
  EXPECT_EQ(autostart.icon, Icon::question);

  const auto& closing = dialogs.shown[2];
  EXPECT_EQ(closing.kind, "information");
  EXPECT_EQ(closing.title, kWizardTitle);
  EXPECT_EQ(closing.text, kClosing);
  EXPECT_EQ(closing.okLabel, "完成");
  EXPECT_EQ(closing.icon, Icon::information);
}

TEST(WizardDriver, DecliningOrFailingWelcomeEndsSilently) {
  for (auto welcome : {cancel(), testing::DialogAnswer{Error("cannot open display"), ""}}) {
    FakeRun run;
    ScriptedDialogs dialogs({welcome});
    runWizard(dialogs, run.steps());
    EXPECT_TRUE(run.calls.empty());
    EXPECT_EQ(dialogs.kinds(), std::vector<std::string>{"question"});
  }
}

// Each failing stage: which step fails, the failure dialog text, the steps run.
TEST(WizardDriver, FailingStepShowsFailureDialogWithStagePrefixAndStops) {
  struct Case {
    const char* name;
    std::function<void(FakeRun&)> breakIt;
    const char* text;
    size_t stepsRun;
  };
  const std::vector<Case> cases = {
      {"homebrew", [](FakeRun& r) { r.homebrew = Error("用户取消"); },
       "Homebrew 准备失败：\n\n用户取消", 1},
      {"node", [](FakeRun& r) { r.node = Error("未找到 brew"); },
       "Node.js 准备失败：\n\n未找到 brew", 2},
      {"tarnwick", [](FakeRun& r) { r.tarnwick = Error("x"); }, "Tarnwick 安装失败：\n\nx", 3},
      {"model list canceled", [](FakeRun& r) { r.model = {"", Error(kDialogCanceled)}; },
       "获取模型列表失败：\n\ndialog canceled", 6},
      {"config", [](FakeRun& r) { r.config = Error("open x: permission denied"); },
       "写入配置失败：\n\nopen x: permission denied", 8},
      {"script", [](FakeRun& r) { r.script = Error("s"); }, "生成启动脚本失败：\n\ns", 9},
      {"bundle", [](FakeRun& r) { r.bundle = Error("b"); }, "创建桌面图标失败：\n\nb", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRun run;
    c.breakIt(run);
    // The autostart question is accepted whenever it is reached.
    ScriptedDialogs dialogs({accept(), accept()});
    runWizard(dialogs, run.steps());
    EXPECT_EQ(run.calls, std::vector<std::string>(kAllSteps.begin(), kAllSteps.begin() + c.stepsRun));
    ASSERT_FALSE(dialogs.shown.empty());
    const auto& last = dialogs.shown.back();
    EXPECT_EQ(last.kind, "error");
    EXPECT_EQ(last.title, kWizardTitle);
    EXPECT_EQ(last.text, c.text);
    EXPECT_EQ(last.okLabel, "");
    EXPECT_EQ(last.icon, Icon::error);
  }
}

TEST(WizardDriver, CancelledKeyEntryOrSandboxEndsSilentlyWithNothingWritten) {
  {
    FakeRun run;
    run.key = {"", Error(kDialogCanceled)};
    ScriptedDialogs dialogs({accept()});
    runWizard(dialogs, run.steps());
    EXPECT_EQ(run.calls.size(), 5u);
    EXPECT_EQ(dialogs.kinds(), std::vector<std::string>{"question"});
  }
  {
    FakeRun run;
    run.sandbox = {false, Error(kDialogCanceled)};
    ScriptedDialogs dialogs({accept()});
    runWizard(dialogs, run.steps());
    EXPECT_EQ(run.calls.back(), "sandbox");
    EXPECT_EQ(dialogs.kinds(), std::vector<std::string>{"question"});
  }
}

TEST(WizardDriver, DecliningAutostartRegistersNothingAndSaysNothing) {
  FakeRun run;
  run.sandbox = {false, {}};
  ScriptedDialogs dialogs({accept(), cancel()});
  runWizard(dialogs, run.steps());
  EXPECT_EQ(run.calls.back(), "logs");
  EXPECT_EQ(run.calls[7], "config https://api.example sk-0123456789 gpt-4o open");
  EXPECT_EQ(dialogs.kinds(), (std::vector<std::string>{"question", "question", "information"}));
  EXPECT_EQ(dialogs.shown.back().text, kClosing);
}

// What Tarnwick can run without ends nothing: a failed login agent, or a
// log folder that cannot be kept from other accounts, is a warning between
// the autostart question and the closing dialog, and the run goes on (the
// agent is still registered without its log).
TEST(WizardDriver, WarningsShowThenTheClosingDialog) {
  const struct {
    const char* name;
    std::function<void(FakeRun&)> breakIt;
    bool autostart;
    std::string warning;
  } cases[] = {
      {"autostart",
       [](FakeRun& r) { r.autostart = Error("launchctl load 失败: exit status 5\nLoad failed: 5\n"); },
       true,
       "配置已完成，但开机自启注册失败：\n\nlaunchctl load 失败: exit status 5\nLoad failed: "
       "5\n\n\n可以双击桌面的 Tarnwick 图标手动启动。"},
      {"log folder, with the agent",
       [](FakeRun& r) { r.logs = Error("文件夹 /Users/ada/Library/Logs 不属于你"); }, true,
       "配置已完成，但日志文件夹无法使用，Tarnwick 启动时将不保存日志：\n\n"
       "文件夹 /Users/ada/Library/Logs 不属于你"},
      {"log folder, without the agent",
       [](FakeRun& r) { r.logs = Error("文件夹 /Users/ada/Library/Logs 不属于你"); }, false,
       "配置已完成，但日志文件夹无法使用，Tarnwick 启动时将不保存日志：\n\n"
       "文件夹 /Users/ada/Library/Logs 不属于你"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRun run;
    c.breakIt(run);
    ScriptedDialogs dialogs({accept(), c.autostart ? accept() : cancel()});
    runWizard(dialogs, run.steps());
    std::vector<std::string> want = kAllSteps;
    if (!c.autostart) want.pop_back();
    EXPECT_EQ(run.calls, want);
    ASSERT_EQ(dialogs.kinds(),
              (std::vector<std::string>{"question", "question", "information", "information"}));
    const auto& notice = dialogs.shown[2];
    EXPECT_EQ(notice.text, c.warning);
    EXPECT_EQ(notice.title, kWizardTitle);
    EXPECT_EQ(notice.okLabel, "");
    EXPECT_EQ(notice.icon, Icon::warning);
    EXPECT_EQ(dialogs.shown[3].text, kClosing);
  }
}

TEST(WizardDriver, AutostartAcceptedButConfigFailsRegistersNoAgentAndNoClosing) {
  FakeRun run;
  run.config = Error("boom");
  ScriptedDialogs dialogs({accept(), accept()});
  runWizard(dialogs, run.steps());
  EXPECT_EQ(run.calls.back().rfind("config", 0), 0u);
  EXPECT_EQ(dialogs.kinds(), (std::vector<std::string>{"question", "question", "error"}));
}

// What a stage's code does not expect (memory running out, a library's
// exception) ends the run through that stage's own failure dialog, or
// silently where it has none; nothing escapes runWizard.
TEST(WizardDriver, AnExceptionInAStageEndsThroughThatStagesDialog) {
  struct Case {
    const char* name;
    std::function<void(WizardSteps&)> breakIt;
    std::vector<std::string> kinds;  // every dialog shown
    std::string last;                // the last one's text
  };
  auto noMemory = [] { throw std::bad_alloc(); };
  auto broken = [] { throw std::runtime_error("broken"); };
  const std::vector<Case> cases = {
      {"homebrew",
       [&](WizardSteps& s) { s.ensureHomebrewStep = [&]() -> Error { noMemory(); return {}; }; },
       {"question", "error"},
       "Homebrew 准备失败：\n\n内存不足"},
      {"tarnwick",
       [&](WizardSteps& s) { s.installTarnwickStep = [&]() -> Error { broken(); return {}; }; },
       {"question", "error"},
       "Tarnwick 安装失败：\n\n意外错误：broken"},
      {"base address",
       [&](WizardSteps& s) { s.resolveBaseURL = [&] { noMemory(); return std::string(); }; },
       {"question"},
       kWelcome},
      {"key",
       [&](WizardSteps& s) {
         s.apiKeyStep = [&](const std::string&) { broken(); return Result<std::string>{}; };
       },
       {"question"},
       kWelcome},
      {"model list",
       [&](WizardSteps& s) {
         s.modelPickStep = [&](const std::string&, const std::string&) {
           noMemory();
           return Result<std::string>{};
         };
       },
       {"question", "error"},
       "获取模型列表失败：\n\n内存不足"},
      {"sandbox",
       [&](WizardSteps& s) { s.sandboxStep = [&] { throw 42; return Result<bool>{}; }; },
       {"question"},
       kWelcome},
      {"config",
       [&](WizardSteps& s) {
         s.writeConfig = [&](const std::string&, const std::string&, const std::string&,
                             bool) -> Error {
           throw 42;
         };
       },
       {"question", "question", "error"},
       "写入配置失败：\n\n意外错误"},
      {"log folder",
       [&](WizardSteps& s) { s.makeLogDir = [&]() -> Error { broken(); return {}; }; },
       {"question", "question", "information", "information"},
       kClosing},
      {"autostart",
       [&](WizardSteps& s) { s.enableAutoStart = [&]() -> Error { noMemory(); return {}; }; },
       {"question", "question", "information", "information"},
       kClosing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRun run;
    WizardSteps steps = run.steps();
    c.breakIt(steps);
    ScriptedDialogs dialogs({accept(), accept()});
    EXPECT_NO_THROW(runWizard(dialogs, steps));
    EXPECT_EQ(dialogs.kinds(), c.kinds);
    ASSERT_FALSE(dialogs.shown.empty());
    EXPECT_EQ(dialogs.shown.back().text, c.last);
  }
}

}  // namespace
}  // namespace tarnwick
