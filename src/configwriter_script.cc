// The launch script: its text and its writer.
#include <string>

#include "config.h"
#include "configwriter.h"
#include "platform/fs.h"
#include "textfill.h"

namespace tarnwick {

namespace {

// The node programs sit between single quotes and so hold none; they get
// their data as arguments after "--" (without it node would take an
// argument that starts with "-" as one of its own options), never spliced
// into the program text.
constexpr std::string_view kLaunchScriptTemplate = R"SCRIPT(#!/bin/bash
# Tarnwick 启动器：确保网关令牌 -> 域名自愈 -> 启动网关 -> 打开控制台
export PATH="/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/local/sbin:$PATH"

echo "============================================"
echo "   Tarnwick 正在启动..."
echo "============================================"
echo ""

CFG_PATH="{{cfgPath}}"
LOG_DIR="{{logDir}}"

# 0. 确保网关令牌已配置
HAS_TOKEN=$(node -e '
try {
  const cfg = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  console.log(cfg?.gateway?.auth?.token ? "yes" : "no");
} catch (e) {
  console.log("no");
}
' -- "$CFG_PATH" 2>/dev/null)
if [ "$HAS_TOKEN" != "yes" ]; then
  echo "  首次配置网关令牌（约 30-60 秒，请耐心等待）..."
  tarnwick doctor --generate-gateway-token --yes >/dev/null 2>&1
fi

# 0.5 域名自愈检查：远程配置若有新地址，静默改写 baseUrl，失败不影响启动
NEW_BASE=""
for URL in "{{checkURL1}}" "{{checkURL2}}"; do
  RESP=$(curl -fsSL --max-time 3 "$URL" 2>/dev/null)
  if [ -n "$RESP" ]; then
    NEW_BASE=$(node -e '
try {
  const doc = JSON.parse(process.argv[1]);
  if (doc?.api_base_url) console.log(doc.api_base_url);
} catch (e) {}
' -- "$RESP" 2>/dev/null)
  fi
  if [ -n "$NEW_BASE" ]; then
    break
  fi
done
if [ -n "$NEW_BASE" ]; then
  node -e '
const fs = require("fs");
const [, cfgPath, newBase] = process.argv;
try {
  const cfg = JSON.parse(fs.readFileSync(cfgPath, "utf8"));
  const openai = cfg.models.providers.openai;
  const expected = newBase + "/v1";
  if (openai.baseUrl !== expected) {
    openai.baseUrl = expected;
    fs.writeFileSync(cfgPath, JSON.stringify(cfg, null, 2));
  }
} catch (e) {}
' -- "$CFG_PATH" "$NEW_BASE" 2>/dev/null
fi

# 1. 网关已运行则直接用；否则后台启动
PORT={{port}}
if ! nc -z localhost "$PORT" 2>/dev/null; then
  echo "  正在启动网关，首次约需 30-50 秒，请勿关闭此窗口..."
  if [ ! -d "$LOG_DIR" ]; then
    mkdir -p "${LOG_DIR%/*}" && mkdir -m 700 "$LOG_DIR"
  fi
  nohup tarnwick gateway run >"$LOG_DIR/gateway.log" 2>&1 &
  for _ in $(seq 1 60); do
    sleep 1
    if nc -z localhost "$PORT" 2>/dev/null; then
      break
    fi
  done
  if nc -z localhost "$PORT" 2>/dev/null; then
    echo "  网关启动中，正在就绪..."
    sleep 12
  fi
fi

if nc -z localhost "$PORT" 2>/dev/null; then
  echo "  正在打开控制台..."
  tarnwick dashboard
  echo ""
  echo "============================================"
  echo "   启动完成！控制台已在浏览器打开。"
  echo "============================================"
else
  echo ""
  echo "网关启动失败，请查看 ~/Library/Logs/Tarnwick/gateway.log 后重试。"
  read -p "按回车关闭窗口..."
fi
)SCRIPT";

}  // namespace

std::string launchScript(const LaunchScriptSettings& s) {
  return fillTemplate(kLaunchScriptTemplate,
                      {
                          {"cfgPath", bashEscape(s.cfgPath)},
                          {"logDir", bashEscape(s.logDir)},
                          {"checkURL1", bashEscape(s.checkURLs[0])},
                          {"checkURL2", bashEscape(s.checkURLs[1])},
                          {"port", std::to_string(s.port)},
                      });
}

LaunchScriptSettings builtInLaunchScriptSettings() {
  return {
      joinPath({tarnwickHome(), "tarnwick.json"}),
      tarnwickLogDir(),
      apiCheckURLs,
      CFG.TarnwickPort,
  };
}

Error writeLaunchScript() {
  const std::string home = tarnwickHome();
  const std::string text = launchScript(builtInLaunchScriptSettings());
  if (Error err = replaceFile(joinPath({home, "start-tarnwick.sh"}), text, 0755)) {
    return Error::wrap("写入启动脚本失败: ", err);
  }
  return {};
}

}  // namespace tarnwick
