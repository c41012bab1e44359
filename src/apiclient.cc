// The API base address and the model list client.
#include "apiclient.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "config.h"
#include "unicode_case.h"

namespace tarnwick {

namespace {

using nlohmann::json;

constexpr int kMaxAttempts = 3;
constexpr std::chrono::milliseconds kRetryPause{1500};

// Both documents are a few levels deep. Deeper bodies are refused before
// parsing, so that no body can exhaust the stack of a recursive walk.
constexpr int kMaxNesting = 256;

bool nestedTooDeep(std::string_view body) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Exactly one JSON value (white space around it allowed). Invalid UTF-8 in
// strings is read as U+FFFD instead of failing the whole document.
std::optional<json> parseDocument(std::string_view body) {
  if (body.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;  // a BOM is not JSON
  if (nestedTooDeep(body)) return std::nullopt;
  json doc = json::parse(toValidUTF8(body), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

bool hasWebScheme(std::string_view url) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return out;
  };
  return lower(url.substr(0, 7)) == "http://" || lower(url.substr(0, 8)) == "https://";
}

}  // namespace

Result<std::string> decodeConfigDocument(std::string_view body) {
  const Error bad("配置文档格式不正确");
  std::optional<json> doc = parseDocument(body);
  if (!doc) return {"", bad};
  if (doc->is_null()) return {"", {}};
  if (!doc->is_object()) return {"", bad};
  auto it = doc->find("api_base_url");
  if (it == doc->end() || it->is_null()) return {"", {}};
  if (!it->is_string()) return {"", bad};
  return {it->get<std::string>(), {}};
}

std::string resolveBaseURL(HttpClient& client, const std::vector<std::string>& checkURLs,
                           std::string_view fallback) {
  for (const auto& url : checkURLs) {
    Result<HttpResponse> r = client.get(url);
    if (r.err) continue;  // no answer, or its body was cut short
    Result<std::string> value = decodeConfigDocument(r.value.body);
    if (!value.err && !value.value.empty()) return value.value;
  }
  return std::string(fallback);
}

std::string resolveBaseURL() {
  return resolveBaseURL(httpClient(), {apiCheckURLs.begin(), apiCheckURLs.end()},
                        CFG.APIBaseURLDefault);
}

Result<std::vector<std::string>> decodeModelList(std::string_view body) {
  const Error bad("接口返回数据异常");
  std::optional<json> doc = parseDocument(body);
  if (!doc) return {{}, bad};
  if (doc->is_null()) return {};
  if (!doc->is_object()) return {{}, bad};
  auto data = doc->find("data");
  if (data == doc->end() || data->is_null()) return {};
  if (!data->is_array()) return {{}, bad};
  std::vector<std::string> ids;
  ids.reserve(data->size());
  for (const json& model : *data) {
    if (model.is_null()) {
      ids.emplace_back();
      continue;
    }
    if (!model.is_object()) return {{}, bad};
    auto id = model.find("id");
    if (id == model.end() || id->is_null()) {
      ids.emplace_back();
    } else if (id->is_string()) {
      ids.push_back(id->get<std::string>());
    } else {
      return {{}, bad};
    }
  }
  return {std::move(ids), {}};
}

ModelsResult fetchModelsRaw(HttpClient& client, Clock& clock, const std::string& baseURL,
                            const std::string& apiKey) {
  // No request can be formed from anything but a web address; asking again
  // would not change that.
  if (!hasWebScheme(baseURL)) {
    return {
        {}, false, Error("API 地址 " + quote(baseURL) + " 无效：必须以 http:// 或 https:// 开头")};
  }
  std::string base = baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + "/v1/models";
  const std::vector<std::string> headers = {"Authorization: Bearer " + apiKey};

  Error last;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    Result<HttpResponse> r = client.get(url, headers);
    const long status = r.value.status;
    // A body cut short is not reported by itself: what arrived is used.
    if (status == 0) {
      last = r.err;
    } else if (status == 401 || status == 403) {
      return {{}, true, Error("该 Key 无效（服务器返回 " + std::to_string(status) + "）")};
    } else if (status == 200) {
      Result<std::vector<std::string>> ids = decodeModelList(r.value.body);
      if (!ids.err) return {std::move(ids.value), false, {}};
      last = ids.err;
    } else {
      last = Error("服务器返回 " + std::to_string(status));
    }
    clock.sleepFor(kRetryPause);
  }
  return {{}, false, last};
}

ModelsResult fetchModelsRaw(const std::string& baseURL, const std::string& apiKey) {
  return fetchModelsRaw(httpClient(), systemClock(), baseURL, apiKey);
}

}  // namespace tarnwick
