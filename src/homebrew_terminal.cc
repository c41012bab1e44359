// The Terminal step runner. The only link between the wizard and the
// Terminal window is the done marker in the step folder: the wizard polls
// for it and never reads it, closes the window or removes the folder.
#include <cstdio>

#include "homebrew.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "textfill.h"

namespace tarnwick {

namespace {

constexpr std::chrono::seconds kPollInterval{2};

// The paths sit between double quotes; escaped so that a TMPDIR holding
// quotes, $ or ` cannot change what the script runs.
constexpr char kStepScript[] =
    "#!/bin/bash\n"
    "(\n"
    "{{body}}\n"
    ") 2>&1 | tee \"{{log}}\"\n"
    "echo \"${PIPESTATUS[0]}\" > \"{{done}}\"\n"
    "echo \"\"\n"
    "echo \"本步骤已结束，本窗口可以关闭。\"\n";

std::string progressMessage(long long secondsLeft) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "请查看弹出的 Terminal 窗口了解实时进度（超时前约剩 %lld 秒）...",
                secondsLeft);
  return buf;
}

}  // namespace

std::string stepScript(std::string_view body, std::string_view logPath, std::string_view donePath) {
  const std::string log = bashEscape(logPath), done = bashEscape(donePath);
  return fillTemplate(kStepScript, {{"body", body}, {"log", log}, {"done", done}});
}

Error runInteractiveTerminalScript(std::string_view body, std::chrono::nanoseconds timeout,
                                   const ProgressFn& onProgress) {
  return runInteractiveTerminalScript(body, timeout, onProgress, systemClock());
}

Error runInteractiveTerminalScript(std::string_view body, std::chrono::nanoseconds timeout,
                                   const ProgressFn& onProgress, Clock& clock) {
  auto dir = makeTempDir(tempDir(), "tarnwick-setup-step");
  if (dir.err) return Error::wrap("创建临时目录失败: ", dir.err);
  const std::string done = joinPath({dir.value, "done"});
  const std::string log = joinPath({dir.value, "install.log"});
  const std::string script = joinPath({dir.value, "run.sh"});

  if (Error err = writeFile(script, stepScript(body, log, done), 0755)) {
    return Error::wrap("写入脚本失败: ", err);
  }

  Result<Command> open = systemCommand("open", {"-a", "Terminal", script});
  Error started = open.err ? open.err : startDetached(open.value);
  if (started) return Error::wrap("无法打开 Terminal 执行: ", started);

  const auto deadline = clock.now() + timeout;
  while (clock.now() < deadline) {
    if (fileExists(done)) return {};
    if (onProgress) {
      const auto left = deadline - clock.now();
      // duration_cast truncates toward zero, like the whole seconds shown.
      onProgress(progressMessage(std::chrono::duration_cast<std::chrono::seconds>(left).count()));
    }
    clock.sleepFor(kPollInterval);
  }
  return Error("等待超时，请查看 Terminal 窗口输出后重试");
}

}  // namespace tarnwick
