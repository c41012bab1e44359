#include "autostart.h"

#include <errno.h>

#include "configwriter.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "textfill.h"

namespace tarnwick {

namespace {

constexpr std::string_view kLabel = "top.quenberry.tarnwick";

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
  // launchd opens the log itself, creates no folder for it and follows a
  // link in its place: a plist cannot ask for less.
  if (Error err = makeLogDir()) return Error::wrap("创建日志目录失败: ", err);

  const std::string scriptPath = joinPath({tarnwickHome(), "start-tarnwick.sh"});
  const std::string plistPath = joinPath({dir, std::string(kLabel) + ".plist"});
  const std::string logPath = joinPath({tarnwickLogDir(), "autostart.log"});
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
