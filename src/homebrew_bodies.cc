// The install bodies that run in a Terminal window: Homebrew from its own
// installer and then the mirrors', and node with brew from each package
// source in turn. Every source is one attempt, bounded in time as a whole.
#include <string>
#include <utility>
#include <vector>

#include "homebrew.h"
#include "platform/fs.h"
#include "textfill.h"

namespace tarnwick {

namespace {

// What every attempt runs within, defined once at the top of a body.
//
// The curl settings that brew's own downloads read (HOMEBREW_CURLRC) live
// in the step folder, the one this script is in, readable by the user
// alone. `bounded` runs one attempt as a job of its own process group
// (bash's job control, `set -m`: macOS has neither setsid(1) nor
// timeout(1)), made the terminal's foreground group by `fg` so that sudo
// and the installer still read the keyboard, with its standard input still
// the terminal (a job otherwise reads /dev/null). bash takes the
// terminal's state back afterwards. A watchdog ends the whole group when
// the budget is spent, politely and then for good; what is left of the
// group when the attempt itself has ended goes the same way. A job that
// ends before `fg` can take it is collected by `wait`. The job-control
// shell's own error output is the terminal: bash gives the terminal to a
// job through that descriptor.
constexpr char kAttemptHelpers[] =
    "step_dir=\"$(cd \"$(dirname \"$0\")\" && pwd)\"\n"
    "curlrc=\"$step_dir/curlrc\"\n"
    "(umask 077 && printf '%s\\n' \"connect-timeout = {{connect}}\" \"speed-limit = {{lowbytes}}\" "
    "\"speed-time = {{lowtime}}\" > \"$curlrc\")\n"
    "deadline=$((SECONDS + {{step}}))\n"
    "watchdog() {\n"
    "  sleep \"$1\"\n"
    "  echo \"这次尝试已用完 $1 秒的时限，正在结束它，接着尝试下一个来源（如有）...\"\n"
    "  kill -TERM -- \"-$2\"\n"
    "  kill -CONT -- \"-$2\"\n"
    "  sleep {{grace}}\n"
    "  kill -KILL -- \"-$2\"\n"
    "} 2>/dev/null\n"
    "bounded() {\n"
    "  budget={{attempt}}\n"
    "{{toolsRule}}"
    "  if [ $((deadline - SECONDS)) -lt \"$budget\" ]; then budget=$((deadline - SECONDS)); fi\n"
    "  if [ \"$budget\" -le 0 ]; then\n"
    "    echo \"本步骤的时限已到，不再尝试其他来源。\"\n"
    "    return 1\n"
    "  fi\n"
    "  (\n"
    "    if { : >/dev/tty; } 2>/dev/null; then exec 2>/dev/tty; fi\n"
    "    set -m\n"
    "    \"$@\" 0<&0 2>&1 &\n"
    "    job=$!\n"
    "    watchdog \"$budget\" \"$job\" &\n"
    "    dog=$!\n"
    "    status=1\n"
    "    if kill -0 \"$job\" 2>/dev/null; then fg %- >/dev/null; status=$?; fi\n"
    "    wait \"$job\" 2>/dev/null\n"
    "    waited=$?\n"
    "    if [ \"$waited\" != 127 ]; then status=$waited; fi\n"
    "    kill -TERM -- \"-$dog\" 2>/dev/null\n"
    "    if kill -0 -- \"-$job\" 2>/dev/null; then\n"
    "      kill -TERM -- \"-$job\"\n"
    "      kill -CONT -- \"-$job\"\n"
    "      sleep {{grace}}\n"
    "      kill -KILL -- \"-$job\"\n"
    "    fi 2>/dev/null\n"
    "    exit \"$status\"\n"
    "  )\n"
    "}\n";

// Homebrew's installer installs the Command Line Tools first where they are
// missing (install.sh, should_install_command_line_tools); `xcode-select -p`
// tells without opening anything.
constexpr char kToolsRule[] = "  if ! xcode-select -p >/dev/null 2>&1; then budget={{tools}}; fi\n";

// Inside an attempt: none of the Homebrew variables the user's profile may
// export (an old mirror's remotes, HOMEBREW_NO_INSTALL_FROM_API, a GitHub
// token a mirror's script need not see) but the attempt's own; git never
// prompts, asks no credential helper, leaves a source that stalls and
// stays on the address's own scheme, for the clone below and for the git
// that Homebrew's installer runs; brew's downloads read the limits above.
// bin/brew drops the GIT_* variables for what brew runs itself.
constexpr char kAttemptEnv[] =
    "attempt_env() {\n"
    "  unset \"${!HOMEBREW_@}\"\n"
    "  export GIT_TERMINAL_PROMPT=0 GIT_HTTP_LOW_SPEED_LIMIT={{lowbytes}} "
    "GIT_HTTP_LOW_SPEED_TIME={{lowtime}}\n"
    "  export GIT_CONFIG_COUNT=3 GIT_CONFIG_KEY_0=protocol.allow GIT_CONFIG_VALUE_0=never\n"
    "  export GIT_CONFIG_KEY_1=\"protocol.$1.allow\" GIT_CONFIG_VALUE_1=always\n"
    "  export GIT_CONFIG_KEY_2=credential.helper GIT_CONFIG_VALUE_2=\n"
    "  export HOMEBREW_CURLRC=\"$curlrc\"\n"
    "}\n"
    // An attempt succeeds only when a brew is in a prefix and answers `brew
    // config`: unlike `brew --version`, which brew.sh answers in bash alone,
    // it needs the Ruby that brew pins, which mirrors have been seen to lack
    // and which GitHub serves; Homebrew's installer leaves bin/brew before
    // it has that Ruby.
    "brew_runs() {\n"
    "  brew=\"\"\n"
    "  for candidate in {{brews}}; do\n"
    "    if [ -z \"$brew\" ] && [ -x \"$candidate\" ]; then brew=\"$candidate\"; fi\n"
    "  done\n"
    "  if [ -z \"$brew\" ]; then\n"
    "    echo \"$1未能装好 Homebrew，尝试下一个...\"\n"
    "    return 1\n"
    "  fi\n"
    "  if ! \"$brew\" config >/dev/null; then\n"
    "    echo \"$1装好的 brew 无法运行（brew config 失败，常见原因是下载不到 Homebrew 所需的 "
    "Ruby），尝试下一个...\"\n"
    "    return 1\n"
    "  fi\n"
    "}\n";

// Homebrew's own installer, first. Its script runs only when its download
// ended with status 0: a transfer cut midway must not run the lines that
// arrived.
constexpr char kOfficialAttempt[] =
    "official() {\n"
    "  attempt_env {{scheme}}\n"
    "  installer=\"$(curl -fsSL {{limits}} {{url}})\" && /bin/bash -c \"$installer\"\n"
    "  brew_runs 官方源\n"
    "}\n"
    "brew_ready=\"\"\n"
    "if bounded official; then brew_ready=1; fi\n";

// One mirror attempt, run only while no attempt has left a working brew.
// The mirror's variables are the attempt's alone; the same lines are shown
// to the user as the ones to keep: the mirror's page names each of them.
constexpr char kMirrorAttempt[] =
    "{{guard}}"
    "  echo \"Homebrew 尚未安装成功，正在尝试通过镜像安装：{{installer}}\"\n"
    "  /usr/bin/sudo -v\n"
    "  mirror_{{n}}() {\n"
    "    attempt_env {{scheme}}\n"
    "{{exports}}"
    "{{run}}"
    "    brew_runs 该镜像\n"
    "  }\n"
    "  if bounded mirror_{{n}}; then\n"
    "    brew_ready=1\n"
    "    echo \"Homebrew 已通过镜像安装，brew 可以正常运行：{{installer}}\"\n"
    "    echo \"brew update 更新 brew 本身时会继续使用该镜像；brew install "
    "下载软件包时只在设置了下面几行时"
    "使用该镜像，这些设置在本窗口关闭后即失效。\"\n"
    "    echo \"如需今后继续使用该镜像，请按镜像帮助页的说明，把下面几行加入 shell 的 profile "
    "设置（如 "
    "~/.zprofile）；本工具不会替您修改：\"\n"
    "{{keep}}"
    "  fi\n"
    "fi\n";

// Before a mirror that needs git: on a Mac without the developer tools,
// /usr/bin/git is a stub that fails and opens Apple's install dialog, while
// the next attempt's installer starts a headless install of the same tools.
// `xcode-select -p` answers without opening anything (Homebrew's brew.sh
// asks it for the same reason before touching xcrun).
constexpr char kGuardNeedingGit[] =
    "if [ -z \"$brew_ready\" ] && ! xcode-select -p >/dev/null 2>&1; then\n"
    "  echo \"这台 Mac 尚未安装 Xcode 命令行工具，跳过需要 git 的镜像：{{installer}}\"\n"
    "elif [ -z \"$brew_ready\" ]; then\n";
constexpr char kGuard[] = "if [ -z \"$brew_ready\" ]; then\n";

// A mirror that publishes the installer as a repository: clone it shallow
// into the step folder and run its install.sh, as the mirror's help page
// does.
constexpr char kCloneAndRun[] =
    "    rm -rf \"$step_dir/brew-install-{{n}}\"\n"
    "    git clone --depth=1 \"{{installer}}\" \"$step_dir/brew-install-{{n}}\" &&\n"
    "      /bin/bash \"$step_dir/brew-install-{{n}}/install.sh\"\n";
// A mirror that publishes the script itself: run only what arrived whole.
constexpr char kFetchAndRun[] =
    "    installer=\"$(curl -fsSL {{limits}} \"{{installer}}\")\" &&\n"
    "      /bin/bash -c \"$installer\"\n";

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The scheme an address names, the one its downloads keep to: https in
// the product (the sandbox's loopback servers use http).
std::string schemeOf(std::string_view url) { return bashEscape(url.substr(0, url.find(':'))); }

// curl's options for an installer script's download: bounded like every
// download, as a whole, and in size, and never following a redirect to
// another scheme.
std::string scriptLimits(std::string_view url, const installLimits& limits) {
  const std::string scheme = schemeOf(url);
  return "--connect-timeout " + std::to_string(limits.ConnectSeconds) + " --speed-limit " +
         std::to_string(limits.LowSpeedBytes) + " --speed-time " +
         std::to_string(limits.LowSpeedSeconds) + " --max-time " +
         std::to_string(limits.ScriptSeconds) + " --max-filesize " +
         std::to_string(limits.ScriptBytes) + " --proto =" + scheme + " --proto-redir =" + scheme;
}

std::string attemptHelpers(const installLimits& limits, std::string_view toolsRule) {
  const std::string attempt = std::to_string(limits.AttemptSeconds);
  return fillTemplate(
      kAttemptHelpers,
      {{"connect", std::to_string(limits.ConnectSeconds)},
       {"lowbytes", std::to_string(limits.LowSpeedBytes)},
       {"lowtime", std::to_string(limits.LowSpeedSeconds)},
       {"step", std::to_string(limits.StepSeconds)},
       {"grace", std::to_string(limits.GraceSeconds)},
       {"attempt", attempt},
       {"toolsRule",
        fillTemplate(toolsRule, {{"tools", std::to_string(limits.ToolsAttemptSeconds)}})}});
}

}  // namespace

std::string homebrewInstallBody(std::string_view installURL, const Prefixes& prefixes,
                                std::span<const homebrewMirror> mirrors,
                                const installLimits& limits) {
  // The first lines say what may be asked before it is: the password (sudo
  // keeps it for 5 minutes and brew's commands forget it sooner: Homebrew/
  // install #965, #999) and, after Apple's tools installer, a key press
  // (install.sh's getc waits on a terminal even with NONINTERACTIVE).
  // Homebrew's installer checks sudo with `sudo -n` when NONINTERACTIVE is
  // set and gives up without cached credentials; `sudo -v` asks for the
  // password in the window first. A profile's INTERACTIVE would make the
  // installer refuse to run beside NONINTERACTIVE.
  std::string body =
      "echo \"正在安装 Homebrew，过程中若弹出系统安装窗口（Xcode "
      "命令行工具）或要求输入开机密码，请按提示操作。\"\n"
      "echo \"开机密码可能会被要求输入两三次（macOS 只记住它 5 分钟，Homebrew "
      "的命令还会让它提前失效）；"
      "Xcode 命令行工具装好后，如果本窗口停下等待，请按任意键继续。\"\n"
      "/usr/bin/sudo -v\n"
      "export NONINTERACTIVE=1\n"
      "unset INTERACTIVE\n";
  std::string brews;
  for (const auto& prefix : prefixes) {
    brews += (brews.empty() ? "\"" : " \"") + bashEscape(joinPath({prefix, "bin", "brew"})) + "\"";
  }
  body += attemptHelpers(limits, kToolsRule);
  body += fillTemplate(kAttemptEnv, {{"lowbytes", std::to_string(limits.LowSpeedBytes)},
                                     {"lowtime", std::to_string(limits.LowSpeedSeconds)},
                                     {"brews", brews}});
  body += fillTemplate(kOfficialAttempt, {{"scheme", schemeOf(installURL)},
                                          {"limits", scriptLimits(installURL, limits)},
                                          {"url", installURL}});
  int n = 0;
  for (const auto& m : mirrors) {
    ++n;
    const std::string installer = bashEscape(m.Installer);
    const bool clone = endsWith(m.Installer, ".git");
    const std::string number = std::to_string(n);
    const std::string run = fillTemplate(
        clone ? kCloneAndRun : kFetchAndRun,
        {{"installer", installer}, {"n", number}, {"limits", scriptLimits(m.Installer, limits)}});
    std::vector<std::pair<std::string, std::string>> vars = {
        {"HOMEBREW_BREW_GIT_REMOTE", std::string(m.GitBase) + "/brew.git"}};
    if (!m.CoreGit.empty()) vars.emplace_back("HOMEBREW_CORE_GIT_REMOTE", m.CoreGit);
    vars.emplace_back("HOMEBREW_API_DOMAIN", m.APIDomain);
    vars.emplace_back("HOMEBREW_BOTTLE_DOMAIN", m.BottleDomain);
    std::string exports, keep;
    for (const auto& [name, value] : vars) {
      exports += "    export " + name + "=\"" + bashEscape(value) + "\"\n";
      keep += "    echo " + bashWord("  export " + name + "=\"" + value + "\"") + "\n";
    }
    // git fetches the installer (a clone) and brew.git (Homebrew's
    // installer) from the mirror: both keep to the scheme of its brew.git.
    body += fillTemplate(
        kMirrorAttempt,
        {{"guard", fillTemplate(clone ? kGuardNeedingGit : kGuard, {{"installer", installer}})},
         {"installer", installer},
         {"n", number},
         {"scheme", schemeOf(clone ? m.Installer : m.GitBase)},
         {"exports", exports},
         {"run", run},
         {"keep", keep}});
  }
  return body;
}

std::string nodeInstallBody(std::string_view brewPath,
                            std::span<const std::string_view> bottleDomains,
                            std::span<const std::string_view> apiDomains,
                            const installLimits& limits) {
  // Between the lines of each source, added lines bound every attempt:
  // "$BREW" runs brew within its attempt's budget, brew's downloads read
  // the limits, and a mirror's attempt does not first update brew itself
  // from its origin (GitHub for the official installer's brew), which
  // brew would otherwise do before `install` (brew.sh, auto-update).
  std::string body = "BREW=" + bashQuote(brewPath) + "\n";
  body += attemptHelpers(limits, "");
  body +=
      "export HOMEBREW_CURLRC=\"$curlrc\"\n"
      "brew_path=\"$BREW\"\n"
      "bounded_brew() { bounded \"$brew_path\" \"$@\"; }\n"
      "BREW=bounded_brew\n";
  for (size_t i = 0; i < bottleDomains.size(); ++i) {
    const std::string_view bottle = bottleDomains[i];
    const std::string_view api = i < apiDomains.size() ? apiDomains[i] : std::string_view();
    if (bottle.empty()) {
      body +=
          "echo \"尝试官方源安装 Node.js...\"\n"
          "unset HOMEBREW_BOTTLE_DOMAIN HOMEBREW_API_DOMAIN\n";
    } else {
      body += "echo \"尝试镜像安装 Node.js：" + std::string(bottle) + "...\"\n";
      body += "export HOMEBREW_BOTTLE_DOMAIN=" + bashQuote(bottle) + "\n";
      body += "export HOMEBREW_API_DOMAIN=" + bashQuote(api) + "\n";
      body += "export HOMEBREW_NO_AUTO_UPDATE=1\n";
    }
    body +=
        "if \"$BREW\" install node; then echo \"Node.js 安装成功\"; exit 0; fi\n"
        "echo \"本条源失败，尝试下一个...\"\n";
  }
  body += "echo \"所有源均安装失败\"; exit 1\n";
  return body;
}

}  // namespace tarnwick
