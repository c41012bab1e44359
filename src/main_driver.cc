#include "main_driver.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <new>
#include <type_traits>

#include "apiclient.h"
#include "autostart.h"
#include "bundle.h"
#include "config.h"
#include "configwriter.h"
#include "main_steps.h"

namespace tarnwick {

namespace {

const char kWelcomeText[] =
    "本程序将自动完成 Tarnwick 的安装与配置：\n\n"
    "  • 自动检测/安装 Homebrew、Node.js\n"
    "  • 自动安装 Tarnwick 并配置全球主流模型\n\n"
    "准备好后点击「开始配置」。";
const char kAutostartText[] =
    "是否要在开机时自动启动 Tarnwick？\n（可以随时在系统设置的登录项里关闭）";
const char kClosingText[] =
    "✓  Tarnwick 已安装并配置完成！\n\n"
    "双击桌面上的「Tarnwick」图标即可启动。\n\n"
    "首次启动网关约需 30-50 秒，请耐心等待。";

std::string title() { return std::string(kWizardTitle); }

// A stage's error, in the form the stage returns.
template <typename R>
R failed(Error err) {
  if constexpr (std::is_same_v<R, Error>) {
    return err;
  } else {
    return R{{}, std::move(err)};
  }
}

// Runs one stage. What its code does not expect (memory running out, an
// exception from a library) ends the stage like one of its own failures, so
// that the run ends through that stage's dialog, or silently where the
// stage has none, and never on standard error.
template <typename F>
auto guarded(F&& stage) -> decltype(stage()) {
  using R = decltype(stage());
  try {
    return stage();
  } catch (const std::bad_alloc&) {
    return failed<R>(Error("内存不足"));
  } catch (const std::exception& e) {
    return failed<R>(Error(std::string("意外错误：") + e.what()));
  } catch (...) {
    return failed<R>(Error("意外错误"));
  }
}

}  // namespace

void fatal(Dialogs& dialogs, std::string_view prefix, const Error& err) {
  std::string text(prefix);
  text += "：\n\n";
  text += err.text();
  dialogs.error({text, title(), "", Icon::error});
}

void runWizard(Dialogs& dialogs, const WizardSteps& steps) {
  if (dialogs.question({kWelcomeText, title(), "开始配置", "取消", Icon::information})) return;

  if (Error err = guarded(steps.ensureHomebrewStep)) {
    return fatal(dialogs, "Homebrew 准备失败", err);
  }
  if (Error err = guarded(steps.ensureNodeStep)) return fatal(dialogs, "Node.js 准备失败", err);
  if (Error err = guarded(steps.installTarnwickStep)) {
    return fatal(dialogs, "Tarnwick 安装失败", err);
  }

  auto base = guarded([&] { return Result<std::string>{steps.resolveBaseURL(), {}}; });
  if (base.err) return;
  const std::string baseURL = base.value;

  auto key = guarded([&] { return steps.apiKeyStep(baseURL); });
  if (key.err) return;
  const std::string apiKey = key.value;

  auto model = guarded([&] { return steps.modelPickStep(baseURL, apiKey); });
  if (model.err) return fatal(dialogs, "获取模型列表失败", model.err);
  const std::string primaryModel = model.value;

  auto sandbox = guarded(steps.sandboxStep);
  if (sandbox.err) return;
  const bool strictSandbox = sandbox.value;

  const bool autostart =
      !dialogs.question({kAutostartText, title(), "开机自启", "不用，手动启动", Icon::question});

  if (Error err = guarded(
          [&] { return steps.writeConfig(baseURL, apiKey, primaryModel, strictSandbox); })) {
    return fatal(dialogs, "写入配置失败", err);
  }
  if (Error err = guarded(steps.writeLaunchScript)) return fatal(dialogs, "生成启动脚本失败", err);
  if (Error err = guarded(steps.createDesktopLauncher)) {
    return fatal(dialogs, "创建桌面图标失败", err);
  }
  // Tarnwick runs without its logs, so a log folder that cannot be kept
  // from other accounts ends nothing: the user is told, and the launch
  // script and the login agent go without.
  if (Error err = guarded(steps.makeLogDir)) {
    dialogs.information(
        {"配置已完成，但日志文件夹无法使用，Tarnwick 启动时将不保存日志：\n\n" + err.text(),
         title(), "", Icon::warning});
  }

  if (autostart) {
    if (Error err = guarded(steps.enableAutoStart)) {
      dialogs.information({"配置已完成，但开机自启注册失败：\n\n" + err.text() +
                               "\n\n可以双击桌面的 Tarnwick 图标手动启动。",
                           title(), "", Icon::warning});
    }
  }

  dialogs.information({kClosingText, title(), "完成", Icon::information});
}

WizardSteps productSteps(Dialogs& dialogs) {
  WizardSteps s;
  s.ensureHomebrewStep = [&dialogs] { return ensureHomebrewStep(dialogs); };
  s.ensureNodeStep = [&dialogs] { return ensureNodeStep(dialogs); };
  s.installTarnwickStep = [&dialogs] { return installTarnwickStep(dialogs); };
  s.resolveBaseURL = [] { return resolveBaseURL(); };
  s.apiKeyStep = [&dialogs](const std::string& baseURL) { return apiKeyStep(dialogs, baseURL); };
  s.modelPickStep = [&dialogs](const std::string& baseURL, const std::string& apiKey) {
    return modelPickStep(dialogs, baseURL, apiKey);
  };
  s.sandboxStep = [&dialogs] { return sandboxStep(dialogs); };
  s.writeConfig = writeConfig;
  s.writeLaunchScript = writeLaunchScript;
  s.createDesktopLauncher = createDesktopLauncher;
  s.makeLogDir = makeLogDir;
  s.enableAutoStart = enableAutoStart;
  return s;
}

int wizardMain() {
  // A progress window that died must not take the wizard with it; children
  // get the default disposition back when they start.
  std::signal(SIGPIPE, SIG_IGN);

  if (Error err = nonChatModelReStatus()) {
    // A programming error: the only text the wizard ever prints.
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 70;
  }
  std::unique_ptr<Dialogs> dialogs = makeSystemDialogs();
  runWizard(*dialogs, productSteps(*dialogs));
  return 0;
}

}  // namespace tarnwick
