// The prerequisite steps: Homebrew, Node.js and the Tarnwick package. Each
// asks before installing (except the npm package), shows a progress dialog
// while it works, and closes that dialog on every path.
#include "main_steps_install.h"

#include <memory>

#include "config.h"
#include "install.h"
#include "main_steps.h"
#include "nodejs.h"

namespace tarnwick {

namespace {

const char kHomebrewQuestion[] =
    "未检测到 Homebrew（macOS 的软件包管理器，安装 Node.js 需要它）。\n\n"
    "点击「安装」将打开一个 Terminal 窗口自动安装。\n"
    "过程中如果弹出系统的「安装命令行开发者工具」窗口，或要求输入开机密码，请按提示点击/输入即可。";
const char kNodeQuestionTail[] = "\n\n点击「安装」将通过 Homebrew 自动安装 Node.js。";
const char kCanceled[] = "用户取消";

// A progress dialog that may have failed to open; every call is then a
// no-op. Closes on destruction, so no return path leaves it on screen.
class OptionalProgress {
 public:
  OptionalProgress(Dialogs& dialogs, const std::string& title, const std::string& text) {
    auto opened = dialogs.progress(title);
    if (!opened.err) dialog_ = std::move(opened.value);
    setText(text);
  }
  ~OptionalProgress() { close(); }
  void setText(const std::string& text) {
    if (dialog_) dialog_->setText(text);
  }
  void close() {
    if (dialog_) dialog_->close();
    dialog_.reset();
  }

 private:
  std::unique_ptr<ProgressDialog> dialog_;
};

bool asked(Dialogs& dialogs, const std::string& text) {
  return !dialogs.question({text, std::string(kWizardTitle), "安装", "取消", Icon::information});
}

}  // namespace

Error ensureHomebrewStep(Dialogs& dialogs, const ToolSite& site) {
  if (!findBrew(site.prefixes).empty()) return {};
  if (!asked(dialogs, kHomebrewQuestion)) return Error(kCanceled);
  OptionalProgress progress(dialogs, "正在安装 Homebrew", "请在弹出的 Terminal 窗口中完成安装...");
  Error err =
      ensureHomebrewInteractive([&](const std::string& msg) { progress.setText(msg); }, site);
  progress.close();
  return err;
}

Error ensureNodeStep(Dialogs& dialogs, const ToolSite& site) {
  const NodeCheck before = checkNode(site.prefixes);
  if (before.installed) return {};
  const std::string state = before.version.empty()
                                ? "未检测到 Node.js"
                                : "Node.js 版本过低（需要 " + nodeVersionRequirement() +
                                      "），当前版本：" + before.version;
  if (!asked(dialogs, state + kNodeQuestionTail)) return Error(kCanceled);
  OptionalProgress progress(
      dialogs, "正在安装 Node.js",
      "已打开 Terminal 窗口安装，请查看该窗口的实时进度（可能需要几分钟）...");
  if (Error err = installNode(site)) return err;
  if (!checkNode(site.prefixes).installed) {
    return Error("安装完成但仍未检测到符合要求的 Node.js 版本");
  }
  return {};
}

Error installTarnwickStep(Dialogs& dialogs, const Prefixes& prefixes) {
  if (checkTarnwickInstalled(prefixes)) return {};
  OptionalProgress progress(dialogs, "正在安装 Tarnwick", "正在安装，请稍候（约 1-2 分钟）...");
  Error err = installTarnwick(prefixes);
  progress.close();
  return err;
}

Error ensureHomebrewStep(Dialogs& dialogs) {
  return ensureHomebrewStep(dialogs, productToolSite());
}
Error ensureNodeStep(Dialogs& dialogs) { return ensureNodeStep(dialogs, productToolSite()); }
Error installTarnwickStep(Dialogs& dialogs) {
  return installTarnwickStep(dialogs, productToolSite().prefixes);
}

}  // namespace tarnwick
