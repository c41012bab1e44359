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
// argument that starts with "-" as one of its own options) or on standard
// input, never spliced into the program text.
//
// The remote document is read through a bounded pipe: curl refuses an
// announced body over 64 KiB, and node stops reading past 64 KiB, which
// ends curl too, so an endless answer costs neither time nor memory. Its
// address is taken only when it is a text that begins with a trusted
// scheme and holds no control character or space; anything else counts as
// no answer. The document is read as the wizard reads it (apiclient.h), so
// that the first start does not replace the address the wizard took: up
// to 64 KiB, nested at most 256 deep, and only from a whole answer: what
// node printed counts only when curl too ended with status 0 (pipefail in
// the substitution), since a body cut short, unfinished or stopped by the
// time limit may still parse. Redirects are followed as the wizard's client
// follows them (http_curl.cc): at most 10, and like the first request only
// to http or https. The configuration is rewritten through a new owner-only
// file renamed over the old one, so a full disk or a kill halfway through
// leaves the old file whole; the files such a kill left (they hold the key)
// go at the next rewrite: regular files named exactly as the rewrite names
// them, checked without following a link.
//
// The configuration is opened without blocking and read only when what
// was opened is a regular file, and only up to kMaxConfigBytes: a FIFO
// would block every node program that reads it, a test by name beforehand
// says nothing of what is there a moment later, and a huge (or sparse)
// file would cost each start minutes and gigabytes. One that is not a
// regular file, or is larger, stops the start with a message before
// anything else reads it; the rewrite passes it over. The document is
// fetched as the wizard's client fetches it, offering the encodings curl
// can decode and taking only a body that decodes (a gzip answer that is no
// gzip is no answer).
//
// The gateway's log folder is looked up by name once: the script enters
// it and checks there that it is the user's own and sits under its own
// name in the folder above (reached through no link), makes it owner-only
// and creates the log relative to it, so that a name another account swaps
// meanwhile changes nothing (each lookup by name was a chance to swap the
// folder for a link to one of the user's). The log is made anew at each
// start, never written through whatever held its name: that is removed
// first (a link, a file of another account, a hard link to one of the
// user's files alike), and the new file is created with noclobber, which
// fails rather than follow a link or open a file that appeared meanwhile;
// without a log the gateway still starts.
//
// Only a listener of the user's own on the gateway's port is taken for the
// gateway (lsof, which on a Mac lists only the user's own processes
// anyway): any account may bind the port first, and the console would hand
// it the gateway's token. Another account's listener stops the start with
// a message that names the port, and nothing is opened.
constexpr std::string_view kLaunchScriptTemplate = R"SCRIPT(#!/bin/bash
# Tarnwick 启动器：确保网关令牌 -> 域名自愈 -> 启动网关 -> 打开控制台
export PATH="{{toolPath}}:$PATH"

echo "============================================"
echo "   Tarnwick 正在启动..."
echo "============================================"
echo ""

CFG_PATH="{{cfgPath}}"
LOG_DIR="{{logDir}}"

# 0. 确保网关令牌已配置
# 配置文件须是普通文件：管道或设备会让读取它的程序一直等下去；
# 也只读到 1 MiB：更大的不是 Tarnwick 的配置，整个读进来会耗尽时间和内存
READ_CFG='
const fs = require("fs");
function readCfg(path) {
  const fd = fs.openSync(path, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK | fs.constants.O_NOCTTY);
  if (!fs.fstatSync(fd).isFile()) return { special: true };
  const text = Buffer.alloc({{maxConfig}} + 1);
  let size = 0, got;
  while (size < text.length && (got = fs.readSync(fd, text, size, text.length - size, null)) > 0) {
    size += got;
  }
  return size > {{maxConfig}} ? { large: true } : { text: text.toString("utf8", 0, size) };
}
'
HAS_TOKEN=$(node -e "$READ_CFG"'
try {
  const cfg = readCfg(process.argv[1]);
  if (cfg.special || cfg.large) {
    console.log(cfg.special ? "special" : "large");
  } else {
    console.log(JSON.parse(cfg.text)?.gateway?.auth?.token ? "yes" : "no");
  }
} catch (e) {
  console.log("no");
}
' -- "$CFG_PATH" 2>/dev/null)
if [ "$HAS_TOKEN" = "special" ] || [ "$HAS_TOKEN" = "large" ]; then
  echo ""
  if [ "$HAS_TOKEN" = "special" ]; then
    printf '%s\n' "配置文件 $CFG_PATH 不是普通文件，无法读取。请移走它，再重新运行 Tarnwick 安装配置工具。"
  else
    printf '%s\n' "配置文件 $CFG_PATH 超过 1 MiB，不是 Tarnwick 的配置。请移走它，再重新运行 Tarnwick 安装配置工具。"
  fi
  read -p "按回车关闭窗口..."
  exit 1
fi
if [ "$HAS_TOKEN" != "yes" ]; then
  echo "  首次配置网关令牌（约 30-60 秒，请耐心等待）..."
  tarnwick doctor --generate-gateway-token --yes >/dev/null 2>&1
fi

# 0.5 域名自愈检查：远程配置若有新地址，静默改写 baseUrl，失败不影响启动
NEW_BASE=""
for URL in "{{checkURL1}}" "{{checkURL2}}"; do
  NEW_BASE=$(set -o pipefail; curl -fsSL --compressed --max-time 3 --max-filesize 65536 --max-redirs 10 \
    --proto =http,https --proto-redir =http,https "$URL" 2>/dev/null | node -e '
const chunks = [];
let size = 0;
process.stdin.on("data", (chunk) => {
  size += chunk.length;
  if (size > 65536) process.exit(0);
  chunks.push(chunk);
});
process.stdin.on("end", () => {
  try {
    const text = Buffer.concat(chunks).toString("utf8");
    let depth = 0;
    for (let i = 0, inString = false; i < text.length; i++) {
      const c = text[i];
      if (inString) {
        if (c === "\\") i++;
        else if (c === "\"") inString = false;
      } else if (c === "\"") {
        inString = true;
      } else if (c === "[" || c === "{") {
        if (++depth > 256) return;
      } else if (c === "]" || c === "}") {
        depth--;
      }
    }
    const base = JSON.parse(text)?.api_base_url;
    if (typeof base === "string" && [{{schemes}}].some((s) => base.startsWith(s)) &&
        !/[\u0000-\u0020\u007f]/.test(base)) {
      console.log(base);
    }
  } catch (e) {}
});
' 2>/dev/null) || NEW_BASE=""
  if [ -n "$NEW_BASE" ]; then
    break
  fi
done
if [ -n "$NEW_BASE" ]; then
  node -e "$READ_CFG"'
const [, cfgPath, newBase] = process.argv;
let tmp = "";
try {
  const dir = require("path").dirname(cfgPath), prefix = require("path").basename(cfgPath) + ".tmp-";
  for (const name of fs.readdirSync(dir)) {
    const file = dir + "/" + name;
    if (name.startsWith(prefix) && /^[0-9a-f]{12}$/.test(name.slice(prefix.length)) &&
        fs.lstatSync(file).isFile()) {
      fs.unlinkSync(file);
    }
  }
} catch (e) {}
try {
  const cfg = JSON.parse(readCfg(cfgPath).text);
  const openai = cfg.models.providers.openai;
  const expected = newBase + "/v1";
  if (openai.baseUrl !== expected) {
    openai.baseUrl = expected;
    tmp = cfgPath + ".tmp-" + require("crypto").randomBytes(6).toString("hex");
    const fd = fs.openSync(tmp, "wx", 0o600);
    try {
      fs.fchmodSync(fd, 0o600);
      fs.writeFileSync(fd, JSON.stringify(cfg, null, 2));
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    fs.renameSync(tmp, cfgPath);
  }
} catch (e) {
  if (tmp) fs.rmSync(tmp, { force: true });
}
' -- "$CFG_PATH" "$NEW_BASE" 2>/dev/null
fi

# 1. 网关已运行则直接用；否则后台启动
PORT={{port}}
if ! nc -z localhost "$PORT" 2>/dev/null; then
  echo "  正在启动网关，首次约需 30-50 秒，请勿关闭此窗口..."
  # 日志文件夹只按名字找一次：进入它，在里面查它是自己的、就在上级文件夹里（不是链接所指之处），
  # 只留给自己，再相对它新建日志。名字随后被人换掉也无妨，写的仍是进入的那个文件夹。
  # 日志每次新建：先删掉同名的任何东西（链接、别人放的文件），再以 noclobber 创建
  GATEWAY_LOG="$LOG_DIR/gateway.log"
  exec 3>/dev/null
  LOGGING=""
  if { [ -d "$LOG_DIR" ] || { mkdir -p "${LOG_DIR%/*}" && mkdir -m 700 "$LOG_DIR"; }; } 2>/dev/null &&
    cd "$LOG_DIR" 2>/dev/null; then
    if [ -O . ] && [ .. -ef "${LOG_DIR%/*}" ] && [ ! -L "../${LOG_DIR##*/}" ] &&
      chmod 700 . 2>/dev/null && { rm -f gateway.log && set -C && exec 3>gateway.log; } 2>/dev/null; then
      LOGGING=yes
    fi
    set +C
    cd "$OLDPWD" 2>/dev/null || cd /
  fi
  if [ -z "$LOGGING" ]; then
    printf '%s\n' "  无法新建网关日志 $GATEWAY_LOG，本次不保存网关输出。"
  fi
  nohup tarnwick gateway run >&3 2>&1 3>&- &
  exec 3>&-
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
  # 只信任自己的监听者：别的账户先占了这个端口，控制台就会把网关令牌发给它
  if [ -z "$(lsof -a -nP -t -iTCP:"$PORT" -sTCP:LISTEN -u "$EUID" 2>/dev/null)" ]; then
    echo ""
    printf '%s\n' "端口 $PORT 上监听的不是你自己的程序（可能属于本机的其他账户）。为保护网关令牌，不打开控制台；请让它退出后重试。"
    read -p "按回车关闭窗口..."
    exit 1
  fi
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

// The Homebrew prefixes' bin and sbin folders, in search order.
std::string toolPath() {
  std::string path;
  for (std::string_view prefix : homebrewPrefixes) {
    if (!path.empty()) path += ':';
    path += joinPath({prefix, "bin"}) + ":" + joinPath({prefix, "sbin"});
  }
  return path;
}

}  // namespace

std::string launchScript(const LaunchScriptSettings& s) {
  return fillTemplate(kLaunchScriptTemplate,
                      {
                          {"cfgPath", bashEscape(s.cfgPath)},
                          {"logDir", bashEscape(s.logDir)},
                          {"checkURL1", bashEscape(s.checkURLs[0])},
                          {"checkURL2", bashEscape(s.checkURLs[1])},
                          {"schemes", s.plainHTTP ? R"("https://", "http://")" : R"("https://")"},
                          {"port", std::to_string(s.port)},
                          {"maxConfig", std::to_string(kMaxConfigBytes)},
                          {"toolPath", bashEscape(toolPath())},
                      });
}

LaunchScriptSettings builtInLaunchScriptSettings() {
  return {
      joinPath({tarnwickHome(), "tarnwick.json"}),
      tarnwickLogDir(),
      apiCheckURLs,
      CFG.TarnwickPort,
      // Builds for loopback test servers have an http:// default address.
      CFG.APIBaseURLDefault.rfind("http://", 0) == 0,
  };
}

Error writeLaunchScript() {
  const std::string home = tarnwickHome();
  const std::string text = launchScript(builtInLaunchScriptSettings());
  if (Error err = narrowDirMode(home, 022)) return Error::wrap("写入启动脚本失败: ", err);
  if (Error err = replaceFile(joinPath({home, "start-tarnwick.sh"}), text, 0755)) {
    return Error::wrap("写入启动脚本失败: ", err);
  }
  return {};
}

}  // namespace tarnwick
