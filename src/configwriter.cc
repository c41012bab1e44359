#include "configwriter.h"

#include "config.h"
#include "platform/fs.h"
#include "textfill.h"

namespace tarnwick {

namespace {

// The file as Tarnwick reads it. The fill-ins are JSON-escaped, so the
// layout is fixed whatever the values hold.
constexpr std::string_view kConfigTemplate = R"({
  "models": {
    "providers": {
      "openai": {
        "baseUrl": "{{baseUrl}}",
        "apiKey": "{{apiKey}}",
        "models": [
          {
            "id": "{{model}}",
            "name": "{{model}}",
            "reasoning": false,
            "input": [
              "text",
              "image"
            ],
            "cost": {
              "input": 0,
              "output": 0,
              "cacheRead": 0,
              "cacheWrite": 0
            },
            "contextWindow": 128000,
            "maxTokens": 8192
          }
        ]
      }
    }
  },
  "agents": {
    "defaults": {
      "model": {
        "primary": "openai/{{model}}"
      },
      "sandbox": {
        "mode": "{{sandboxMode}}"
      }
    }
  },
  "gateway": {
    "mode": "local"
  }
})";

}  // namespace

std::string tarnwickHome() {
  // An unset HOME gives the relative folder, as documented; not an error.
  return joinPath({userHomeDir().value, ".tarnwick"});
}

std::string tarnwickLogDir() {
  return joinPath({userHomeDir().value, "Library", "Logs", "Tarnwick"});
}

namespace {

// The log folder owner-only, with nothing at the logs' names but the
// user's own files.
Error clearLogDir(const std::string& dir) {
  if (Error err = makeOwnDirs(dir, 0700)) return err;
  for (std::string_view log : {"gateway.log", "autostart.log"}) {
    if (Error err = removeUnlessOwnFile(joinPath({dir, log}))) return err;
  }
  return {};
}

}  // namespace

Error makeLogDir() {
  const std::string dir = tarnwickLogDir();
  const std::string logs = joinPath({dir, ".."});
  // launchd opens the agent's log by name and follows a link there: no
  // other account may rename anything on the way to it.
  for (const std::string& parent : {joinPath({logs, ".."}), logs}) {
    if (Error err = makeClosedDirs(parent, 0755)) return err;
  }
  Error uncleared = clearLogDir(dir);
  if (!uncleared) return {};
  // What the user cannot clear (another account's folder, or a file its
  // owner made immutable, at a log's name) goes with the whole folder,
  // which is moved aside with it; the logs start in a new one.
  if (Error err = moveAside(dir)) {
    return Error::wrap("日志文件夹 " + dir + " 无法清理（" + uncleared.text() + "），也无法移开: ",
                       err);
  }
  return clearLogDir(dir);
}

Error checkHomeFits() {
  const std::string home = userHomeDir().value;
  const size_t longest = joinPath({home, longestArtefactPath}).size();
  if (longest <= kMaxPathBytes) return {};
  return Error("主目录的路径太长（" + std::to_string(home.size()) + " 字节）：安装的文件路径将长达 " +
               std::to_string(longest) + " 字节，超过系统能打开的 " +
               std::to_string(kMaxPathBytes) + " 字节。请在主目录路径较短的账户中运行安装程序。");
}

Error writeConfig(const std::string& baseURL, const std::string& apiKey,
                  const std::string& primaryModel, bool strictSandbox) {
  // The first of the writers: nothing is written for a home folder whose
  // artefacts the system could not open.
  if (Error err = checkHomeFits()) return err;
  const std::string dir = tarnwickHome();
  if (Error err = makeOwnDirs(dir, 0755)) return Error::wrap("创建 " + dir + " 失败: ", err);

  const std::string text =
      fillTemplate(kConfigTemplate, {
                                        {"baseUrl", jsonEscape(baseURL + "/v1")},
                                        {"apiKey", jsonEscape(apiKey)},
                                        {"model", jsonEscape(primaryModel)},
                                        {"sandboxMode", strictSandbox ? "all" : "off"},
                                    });
  return writeFileAtomic(joinPath({dir, "tarnwick.json"}), text, 0600);
}

}  // namespace tarnwick
