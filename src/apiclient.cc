// The API base address and the model list client.
#include "apiclient.h"

#include <utility>

#include "apiclient_json.h"
#include "config.h"
#include "platform/utf8.h"

namespace tarnwick {

namespace {

constexpr int kMaxAttempts = 3;
constexpr std::chrono::milliseconds kRetryPause{1500};

// Far beyond any real service's list (a few hundred ids of a few dozen
// bytes), and small enough that the ids, their sorted copies and the list
// dialog's stay a few MiB, whatever the body holds.
constexpr size_t kMaxModels = 10000;
constexpr size_t kMaxModelIdBytes = 1u << 20;  // all ids together

using Kind = JSONReader::Kind;

// The configuration document: null, or an object whose "api_base_url" is a
// string or null. When a key comes twice its later value counts, as it does
// in a JSON object; so in the model list below.
class ConfigDocument : public JSONReader {
 public:
  std::string value;   // "" when missing or null
  bool wrong = false;  // "api_base_url" holds something else

  bool scalar(Kind kind, std::string& text) override {
    if (depth_ == 0) return kind == Kind::null;
    if (std::exchange(keyed_, false)) {
      wrong = kind == Kind::other;
      value = kind == Kind::string ? std::move(text) : std::string();
    }
    return true;
  }
  bool open(bool object) override {
    if (depth_ == 0 && !object) return false;
    if (std::exchange(keyed_, false)) wrong = true;
    ++depth_;
    return true;
  }
  bool key(std::string& name) override {
    keyed_ = depth_ == 1 && name == "api_base_url";
    return true;
  }
  bool close() override {
    --depth_;
    return true;
  }

 private:
  int depth_ = 0;       // containers open around the next event
  bool keyed_ = false;  // the next value is the one asked for
};

// The model list document: null, or an object whose "data" is null or an
// array of null or objects whose "id" is a string or null.
class ModelListDocument : public JSONReader {
 public:
  std::vector<std::string> ids;
  bool wrong = false;  // "data" holds something else

  bool scalar(Kind kind, std::string& text) override {
    const bool keyed = std::exchange(keyed_, false);
    if (depth_ == 0) return kind == Kind::null;
    if (keyed && depth_ == 1) startData(kind == Kind::null ? Data::none : Data::wrong);
    if (data_ != Data::array) return true;
    if (depth_ == 2) {
      if (kind == Kind::null) return addId({});
      wrong = true;
    } else if (keyed && depth_ == 3) {
      idWrong_ = kind == Kind::other;
      id_ = kind == Kind::string ? std::move(text) : std::string();
    }
    return true;
  }
  bool open(bool object) override {
    const bool keyed = std::exchange(keyed_, false);
    if (depth_ == 0 && !object) return false;
    if (keyed && depth_ == 1) {
      startData(object ? Data::wrong : Data::array);
    } else if (data_ == Data::array && depth_ == 2) {
      wrong = wrong || !object;
      id_.clear();
      idWrong_ = false;
    } else if (data_ == Data::array && keyed && depth_ == 3) {
      idWrong_ = true;
    }
    ++depth_;
    return true;
  }
  bool key(std::string& name) override {
    keyed_ = (depth_ == 1 && name == "data") || (depth_ == 3 && name == "id");
    return true;
  }
  bool close() override {
    --depth_;
    if (data_ != Data::array) return true;
    if (depth_ == 1) data_ = Data::ended;
    if (depth_ != 2) return true;
    wrong = wrong || idWrong_;
    return addId(std::move(id_));
  }

 private:
  enum class Data { none, array, ended, wrong };

  // "data" came (again): what it holds now counts, not what it held before.
  void startData(Data d) {
    data_ = d;
    wrong = d == Data::wrong;
    ids.clear();
    idBytes_ = 0;
  }
  // False, ending the reading, past the bounds.
  bool addId(std::string id) {
    idBytes_ += id.size();
    if (ids.size() >= kMaxModels || idBytes_ > kMaxModelIdBytes) return false;
    ids.push_back(std::move(id));
    return true;
  }

  int depth_ = 0;
  bool keyed_ = false;
  Data data_ = Data::none;
  std::string id_;  // of the element being read
  bool idWrong_ = false;
  size_t idBytes_ = 0;
};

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
  if (body.size() > kMaxConfigDocumentBytes) return {"", bad};
  ConfigDocument doc;
  if (!readJSON(body, doc) || doc.wrong) return {"", bad};
  return {std::move(doc.value), {}};
}

std::string announcedBaseURL(std::string_view body, std::string_view builtIn) {
  Result<std::string> value = decodeConfigDocument(body);
  return !value.err && acceptableBaseURL(value.value, builtIn) ? value.value : std::string();
}

bool acceptableBaseURL(std::string_view value, std::string_view builtIn) {
  const bool plainAllowed = builtIn.starts_with("http://");
  if (!value.starts_with("https://") && !(plainAllowed && value.starts_with("http://"))) {
    return false;
  }
  return !hasControlChar(value) && value.find(' ') == std::string_view::npos;
}

std::string resolveBaseURL(HttpClient& client, const std::vector<std::string>& checkURLs,
                           std::string_view fallback) {
  for (const auto& url : checkURLs) {
    Result<HttpResponse> r = client.get(url);
    if (r.err) continue;  // no answer, or its body was cut short
    std::string value = announcedBaseURL(r.value.body, fallback);
    if (!value.empty()) return value;
  }
  return std::string(fallback);
}

std::string resolveBaseURL() {
  return resolveBaseURL(httpClient(), {apiCheckURLs.begin(), apiCheckURLs.end()},
                        CFG.APIBaseURLDefault);
}

Result<std::vector<std::string>> decodeModelList(std::string_view body) {
  const Error bad("接口返回数据异常");
  ModelListDocument doc;
  if (!readJSON(body, doc) || doc.wrong) return {{}, bad};
  return {std::move(doc.ids), {}};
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
