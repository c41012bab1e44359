#include "autostart.h"

#include <errno.h>

#include "configwriter.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "textfill.h"

namespace tarnwick {

namespace {

constexpr std::string_view kLabel = "top.quenberry.tarnwick";
// The agent's output when its log cannot be kept safely: launchd opens it
// like any path, and no account but root can put anything there.
constexpr std::string_view kNoLog = "/dev/null";

// bash runs its "-lc" argument as command text, so the path goes in as one
// quoted shell word: a home folder with a space would split it otherwise.
constexpr std::string_view kLaunchAgentTemplate = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>Label</key>
	<string>{{label}}</string>
	<key>ProgramArguments</key>
	<array>
		<string>/bin/bash</string>
		<string>-lc</string>
		<string>{{command}}</string>
	</array>
	<key>RunAtLoad</key>
	<true/>
	<key>StandardOutPath</key>
	<string>{{log}}</string>
	<key>StandardErrorPath</key>
	<string>{{log}}</string>
</dict>
</plist>
)";

}  // namespace

std::string launchAgentPlist(const std::string& scriptPath, const std::string& logPath) {
  return fillTemplate(kLaunchAgentTemplate, {
                                                {"label", xmlEscape(kLabel)},
                                                {"command", xmlEscape(bashWord(scriptPath))},
                                                {"log", xmlEscape(logPath)},
                                            });
}

Error enableAutoStart() {
  auto home = userHomeDir();
  if (home.err) return home.err;
  // The script's and the log's paths are the home folder's with ASCII
  // names added: a home folder the plist can hold is all it takes.
  if (!plistSafe(home.value)) {
    return Error::wrap("写入 LaunchAgent 失败: ",
                       Error("主目录路径含有控制字符或无效的 UTF-8 编码: " + quote(home.value)));
  }
  const std::string dir = joinPath({home.value, "Library", "LaunchAgents"});
  if (Error err = makeOwnDirs(dir, 0755)) return Error::wrap("创建 LaunchAgents 目录失败: ", err);
  // launchd opens the log itself, by name, creates no folder for it and
  // follows a link in its place: a plist cannot ask for less. So the agent
  // logs there only when no other account can change the way to it, and
  // otherwise not at all (the driver has said why).
  const std::string logPath =
      makeLogDir() ? std::string(kNoLog) : joinPath({tarnwickLogDir(), "autostart.log"});

  const std::string scriptPath = joinPath({tarnwickHome(), "start-tarnwick.sh"});
  const std::string plistPath = joinPath({dir, std::string(kLabel) + ".plist"});
  if (Error err = replaceFile(plistPath, launchAgentPlist(scriptPath, logPath), 0644)) {
    return Error::wrap("写入 LaunchAgent 失败: ", err);
  }

  Result<Command> launchctl = systemCommand("launchctl", {"load", plistPath});
  ProcessResult run = launchctl.err ? ProcessResult{"", launchctl.err}
                                    : runProcess(launchctl.value, Capture::combined);
  if (run.err) return Error::wrap("launchctl load 失败: ", run.err, "\n" + run.output);
  return {};
}

}  // namespace tarnwick
