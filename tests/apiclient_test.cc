#include "apiclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>

#include "fakes.h"
#include "support/loopback_server.h"
#include "support/raw_server.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::ManualClock;
using testing::RawServer;
using testing::SilentListener;

std::string closedPortURL(const std::string& path) {
  int port = 0;
  { testing::listenLoopback(&port); }
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

std::string deeplyNested(size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// One canned answer of a fake server; status 0 means "nothing listens".
struct Answer {
  int status;
  std::string body;
};

// A server answering every request on one path with the same answer, or an
// address nobody listens on.
class FixedServer {
 public:
  FixedServer(const Answer& a, const std::string& path) {
    if (a.status == 0) {
      url_ = closedPortURL(path);
      return;
    }
    server_ = std::make_unique<LoopbackServer>();
    server_->server().Get(path, [this, a](const httplib::Request&, httplib::Response& res) {
      hits_++;
      res.status = a.status;
      res.set_content(a.body, "application/json");
    });
    url_ = server_->url(path);
  }
  const std::string& url() const { return url_; }
  int hits() const { return hits_; }

 private:
  std::unique_ptr<LoopbackServer> server_;
  std::string url_;
  std::atomic<int> hits_{0};
};

TEST(ResolveBaseURL, TakesTheFirstNonEmptyAddressWhateverTheStatus) {
  const std::string kFallback = "https://fallback.example";
  const Answer good{200, R"({"api_base_url":"https://second.example"})"};
  struct Case {
    const char* name;
    Answer first;
    Answer second;
    std::string want;
    bool secondAsked;
  };
  const Case cases[] = {
      {"404 page", {404, "<html>Not Found</html>"}, good, "https://second.example", true},
      {"500 with a value",
       {500, R"({"api_base_url":"https://first.example"})"},
       good,
       "https://first.example",
       false},
      {"empty value", {200, R"({"api_base_url":""})"}, good, "https://second.example", true},
      {"null value", {200, R"({"api_base_url":null})"}, good, "https://second.example", true},
      {"number value", {200, R"({"api_base_url":42})"}, good, "https://second.example", true},
      {"object value", {200, R"({"api_base_url":{}})"}, good, "https://second.example", true},
      {"array body", {200, R"(["https://first.example"])"}, good, "https://second.example", true},
      {"string body", {200, R"("https://first.example")"}, good, "https://second.example", true},
      {"boolean body", {200, "true"}, good, "https://second.example", true},
      {"null body", {200, "null"}, good, "https://second.example", true},
      {"empty object", {200, "{}"}, good, "https://second.example", true},
      {"empty body", {200, ""}, good, "https://second.example", true},
      {"other keys only",
       {200, R"({"api":"https://first.example"})"},
       good,
       "https://second.example",
       true},
      {"trailing bytes",
       {200, R"({"api_base_url":"https://first.example"} x)"},
       good,
       "https://second.example",
       true},
      {"two documents",
       {200, R"({"api_base_url":"https://first.example"}{})"},
       good,
       "https://second.example",
       true},
      {"deep nesting", {200, deeplyNested(100000)}, good, "https://second.example", true},
      {"first unreachable", {0, ""}, good, "https://second.example", true},
      {"kept byte for byte",
       {200, "{\"api_base_url\":\"https://first.example//v1/\"}\n"},
       good,
       "https://first.example//v1/",
       false},
      {"leading spaces",
       {200, R"({"api_base_url":"  https://first.example"})"},
       good,
       "https://second.example",
       true},
      {"not an address",
       {200, R"({"api_base_url":"not an address"})"},
       good,
       "https://second.example",
       true},
      {"a lone surrogate read as U+FFFD",
       {200, R"({"api_base_url":"https://first.example/\udc00"})"},
       good,
       "https://first.example/\uFFFD",
       false},
      {"the later of two keys",
       {200, R"({"api_base_url":7,"api_base_url":"https://first.example"})"},
       good,
       "https://first.example",
       false},
      {"a string past 1 MiB elsewhere",
       {200, R"({"api_base_url":"https://first.example","x":")" + std::string((1u << 20) + 1, 'x') +
                 "\"}"},
       good,
       "https://second.example",
       true},
      {"both fail", {404, "nope"}, {200, "[]"}, kFallback, true},
      {"both unreachable", {0, ""}, {0, ""}, kFallback, true},
  };
  for (const Case& c : cases) {
    FixedServer first(c.first, "/api.json"), second(c.second, "/api.json");
    // Gone before the servers, so that they need not wait out its open connections.
    HttpClient client(2s);
    EXPECT_EQ(resolveBaseURL(client, {first.url(), second.url()}, kFallback), c.want) << c.name;
    if (c.second.status != 0) {
      EXPECT_EQ(second.hits(), c.secondAsked ? 1 : 0) << c.name;
    }
  }
}

// What the document may announce. It comes over https from built-in
// addresses; where it points the key must be no weaker than that.
TEST(AcceptableBaseURL, TakesOnlyWebAddressesAsStrongAsTheBuiltInOne) {
  struct Case {
    std::string value;
    bool inHttpsBuild, inHttpBuild;
  };
  const Case cases[] = {
      {"https://api.example", true, true},
      {"https://api.example:8443/base/", true, true},
      {"https://api.example/\xE8\xB7\xAF", true, true},  // non-ASCII is not a control character
      {"http://api.example", false, true},
      {"HTTPS://api.example", false, false},
      {"ftp://api.example", false, false},
      {"https://", true, true},
      {"", false, false},
      {" https://api.example", false, false},
      {"https://api.example ", false, false},
      {"https://api .example", false, false},
      {std::string("https://api.example\0.evil", 25), false, false},
      {"https://api.example\r\nX: y", false, false},
      {"https://api.example\t", false, false},
      {"https://api.example\x1F", false, false},
      {"https://api.example\x7F", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(acceptableBaseURL(c.value, "https://builtin.example"), c.inHttpsBuild)
        << quote(c.value);
    EXPECT_EQ(acceptableBaseURL(c.value, "http://127.0.0.1:8080"), c.inHttpBuild) << quote(c.value);
  }
}

// The whole way from the document to the key: a value the document may not
// announce is passed over, and the key's request goes to the built-in
// address (here one that refuses connections), never to the announced host.
TEST(AcceptableBaseURL, NoRequestReachesAHostTheDocumentMayNotAnnounce) {
  RawServer announced({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"});
  const std::string host = announced.url().substr(7);  // 127.0.0.1:port
  const std::string builtIn = "https://" + closedPortURL("").substr(7);
  const std::string values[] = {
      "\"http://" + host + "\"",  // plain http in an https build
      "\"ftp://" + host + "\"",
      "\"https://" + host + "\\u0000\"",
      "\"https://" + host + " \"",
      "\"https://" + host + "\\n\"",
      "42",
      "true",
      "{\"url\":\"https://" + host + "\"}",
  };
  for (const std::string& value : values) {
    FixedServer document({200, R"({"api_base_url":)" + value + "}"}, "/api.json");
    HttpClient client(2s);  // gone before the server: it need not wait out the connection
    const std::string base = resolveBaseURL(client, {document.url(), document.url()}, builtIn);
    EXPECT_EQ(base, builtIn) << value;
    EXPECT_EQ(document.hits(), 2) << value;
    ManualClock clock;
    ModelsResult r = fetchModelsRaw(client, clock, base, "sk-key-0123");
    EXPECT_NE(r.err.text().find("连接被拒绝"), std::string::npos) << value << r.err.text();
  }
  EXPECT_TRUE(announced.requests().empty());
}

TEST(ResolveBaseURL, PassesOverSilentServersAndCutBodies) {
  SilentListener silent;
  // The whole document arrives, but fewer bytes than announced.
  RawServer cut(
      {"HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n"
       R"({"api_base_url":"https://cut.example"})"});
  HttpClient client(300ms);
  EXPECT_EQ(resolveBaseURL(client, {silent.url("/api.json"), cut.url("/api.json")}, "https://d"),
            "https://d");
  EXPECT_EQ(cut.requests().size(), 1u);
}

std::string modelList(size_t count, const std::string& element) {
  std::string body = R"({"data":[)";
  for (size_t i = 0; i < count; ++i) body += (i ? "," : "") + element;
  return body + "]}";
}

std::string repeated(const std::string& piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(DecodeModelList, RefusesDocumentsPastTheBounds) {
  const std::string id128 = R"({"id":")" + std::string(128, 'm') + "\"}";
  struct Case {
    const char* name;
    std::string body;
    size_t count;  // 0: refused
  };
  const Case cases[] = {
      {"10,000 empty ids", modelList(10000, "null"), 10000},
      {"10,001 empty ids", modelList(10001, "null"), 0},
      {"1 MiB of ids", modelList(8192, id128), 8192},
      {"one byte more", modelList(8192, id128).insert(9, R"({"id":"m"},)"), 0},
      // What the parser would hold at once: from the start of a string or
      // number on, through the literals, structure and white space after
      // it, each control character at its size in an error text.
      {"a long number", R"({"data":[{"id":"a"}],"n":0.)" + std::string(100000, '0') + "}", 1},
      {"a number past 1 MiB, never held",
       R"({"data":[{"id":"a"}],"n":0.)" + std::string(2u << 20, '0') + "}", 1},
      {"2 MiB of white space", R"({"data":[{"id":"a"}]})" + std::string(2u << 20, ' '), 0},
      {"2 MiB of empty arrays", R"({"data":[{"id":"a"}],"x":[)" + repeated("[],", 700000) + "[]]}",
       0},
      {"2 MiB of literals", R"({"data":[{"id":"a"}],"x":[)" + repeated("true,", 400000) + "null]}",
       0},
      {"2 MiB of strings and numbers",
       R"({"data":[{"id":"a"}],"x":[)" + repeated(R"("s",1,)", 350000) + "0]}", 1},
      {"2 MiB of numbers", R"({"data":[{"id":"a"}],"x":[)" + repeated("1,", 1100000) + "0]}", 1},
      {"900 KiB of spaces", R"({"data":[{"id":"a"}],"x":)" + std::string(900u << 10, ' ') + "0}",
       1},
      {"200 KiB of tabs, 1.6 MiB in an error text",
       R"({"data":[{"id":"a"}],"x":)" + std::string(200u << 10, '\t') + "0}", 0},
  };
  for (const Case& c : cases) {
    auto r = decodeModelList(c.body);
    if (c.count) {
      EXPECT_FALSE(r.err) << c.name;
      EXPECT_EQ(r.value.size(), c.count) << c.name;
    } else {
      EXPECT_EQ(r.err.text(), "接口返回数据异常") << c.name;
    }
  }
}

TEST(DecodeModelList, ReadsIdsInOrderAndRefusesOtherShapes) {
  using Ids = std::vector<std::string>;
  struct Case {
    std::string body;
    Ids want;
    bool ok;
  };
  const Case cases[] = {
      {R"({"data":[]})", {}, true},
      {"{}", {}, true},
      {"null", {}, true},
      {R"({"data":null})", {}, true},
      {R"({"object":"list","data":[{"id":"m1","owned_by":"x"},{"id":"m2"}]})", {"m1", "m2"}, true},
      {R"({"data":[{"id":"b"},{},{"id":null},null,{"id":"b"},{"id":"a"}]})",
       {"b", "", "", "", "b", "a"},
       true},
      {" \n{\"data\":[{\"id\":\"x\"}]}\r\n ", {"x"}, true},
      // An invalid byte inside a string reads as U+FFFD.
      {"{\"data\":[{\"id\":\"a\xFF\"}]}", {"a\xEF\xBF\xBD"}, true},
      // One for each maximal subpart, as node reads it: a sequence cut
      // short is one, a byte that cannot go on it one more.
      {"{\"data\":[{\"id\":\"\xE6\x97\"},{\"id\":\"\xE0\x80\xAF\xF0\x9F\x98\"}]}",
       {"\uFFFD", "\uFFFD\uFFFD\uFFFD\uFFFD"},
       true},
      {R"({"data":[{"id":1}]})", {}, false},
      {R"({"data":[{"id":["a"]}]})", {}, false},
      {R"({"data":[1]})", {}, false},
      {R"({"data":["a"]})", {}, false},
      {R"({"data":[[]]})", {}, false},
      {R"({"data":{}})", {}, false},
      {R"({"data":"a"})", {}, false},
      {"[]", {}, false},
      {R"("data")", {}, false},
      {"1", {}, false},
      {"false", {}, false},
      {"", {}, false},
      {"   ", {}, false},
      {R"({"data":[]} x)", {}, false},
      {R"({"data":[]}{"data":[]})", {}, false},
      {R"({"data":[})", {}, false},
      {"\xEF\xBB\xBF{}", {}, false},
      {deeplyNested(100000), {}, false},
      {R"({"data":[{"id":"a","x":)" + deeplyNested(100000) + "}]}", {}, false},
      {R"({"data":[{"id":"a","x":)" + deeplyNested(253) + "}]}", {"a"}, true},  // 256 deep
      {R"({"data":[{"id":"a","x":)" + deeplyNested(254) + "}]}", {}, false},
      // Numbers no reader looks at, however large; JSON.parse takes them
      // too (as Infinity).
      {R"({"data":[{"id":"a","created":1e400},{"id":"b","n":-1e400}]})", {"a", "b"}, true},
      {R"({"data":[{"id":"a","created":)" + std::string(400, '9') + "}]}", {"a"}, true},
      {R"({"data":[{"id":"a","n":[0,-0,0.5e-400,1E+2,-0.0]}]})", {"a"}, true},
      {R"({"data":[{"id":"a","n":01}]})", {}, false},
      {R"({"data":[{"id":"a","n":1.}]})", {}, false},
      {R"({"data":[{"id":"a","n":-}]})", {}, false},
      {R"({"data":[{"id":"a","n":1e+}]})", {}, false},
      {R"({"data":[{"id":"a","n":.5}]})", {}, false},
      // A NUL byte, which would end the parser's reading early.
      {std::string(R"({"data":[{"id":"a"}]})") + '\0' + "garbage", {}, false},
      {std::string(R"({"data":[{"id":"a"}]} )") + '\0', {}, false},
      // Escapes of lone surrogates read as U+FFFD; a pair is one character.
      {R"({"data":[{"id":"\ud800"},{"id":"a\udc00\ud800b"},{"id":"\ud83d\ude00"}]})",
       {"\uFFFD", "a\uFFFD\uFFFDb", "\U0001F600"},
       true},
      {R"({"data":[{"id":"\\ud800"}]})", {"\\ud800"}, true},  // an escaped backslash
      // A key that comes twice counts with its later value.
      {R"({"data":[{"id":"a","id":"b"}],"data":[{"id":1,"id":"c"}]})", {"c"}, true},
      {R"({"data":[{"id":"a"}],"data":null})", {}, true},
      {R"({"data":[{"id":"a"}],"data":7})", {}, false},
      {R"({"data":7,"data":[{"id":"a"}]})", {"a"}, true},
      // Bounds that keep the list small whatever a server sends.
      {R"({"data":[{"id":")" + std::string(1000000, 'x') + "\"}]}",
       {std::string(1000000, 'x')},
       true},
      {R"({"data":[{"id":")" + std::string((1u << 20) + 1, 'x') + "\"}]}", {}, false},
  };
  for (const Case& c : cases) {
    auto r = decodeModelList(c.body);
    if (c.ok) {
      EXPECT_FALSE(r.err) << c.body.substr(0, 80);
      EXPECT_EQ(r.value, c.want) << c.body.substr(0, 80);
    } else {
      EXPECT_EQ(r.err.text(), "接口返回数据异常") << c.body.substr(0, 80);
    }
  }
}

// A model service on loopback answering from a queue (the last answer
// repeats), recording the path and Authorization of each request.
class ModelServer {
 public:
  explicit ModelServer(std::vector<Answer> answers) : answers_(std::move(answers)) {
    server_.server().Get(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req.path + " " + req.get_header_value("Authorization"));
      const Answer& a = answers_[std::min(next_++, answers_.size() - 1)];
      res.status = a.status;
      res.set_content(a.body, "application/json");
    });
  }
  std::string url(const std::string& path = "") const { return server_.url(path); }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  LoopbackServer server_;
  std::vector<Answer> answers_;
  std::mutex mu_;
  size_t next_ = 0;
  std::vector<std::string> requests_;
};

std::vector<std::chrono::nanoseconds> pauses(size_t n) {
  return std::vector<std::chrono::nanoseconds>(n, 1500ms);
}

TEST(FetchModelsRaw, SendsOneBearerRequestToTheModelsPathOfTheBase) {
  ModelServer server({{200, R"({"data":[{"id":"b"},{"id":"a"},{"id":"b"}]})"}});
  HttpClient client(5s);
  ManualClock clock;
  for (const std::string& base : {server.url(), server.url("/"), server.url("//")}) {
    ModelsResult r = fetchModelsRaw(client, clock, base, "sk-key-0123");
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_FALSE(r.authFail);
    EXPECT_EQ(r.ids, (std::vector<std::string>{"b", "a", "b"}));
  }
  ModelsResult prefixed = fetchModelsRaw(client, clock, server.url("/proxy/"), "sk-key-0123");
  EXPECT_FALSE(prefixed.err) << prefixed.err.text();
  EXPECT_EQ(server.requests(), (std::vector<std::string>{
                                   "/v1/models Bearer sk-key-0123",
                                   "/v1/models Bearer sk-key-0123",
                                   "/v1/models Bearer sk-key-0123",
                                   "/proxy/v1/models Bearer sk-key-0123",
                               }));
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST(FetchModelsRaw, RetriesEverythingButARejectionWithAPauseAfterEachFailure) {
  const Answer ok{200, R"({"data":[{"id":"gpt-4o"}]})"};
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    std::vector<std::string> ids;
    bool authFail;
    std::string err;
    size_t attempts;
  };
  const Case cases[] = {
      {"success", {ok}, {"gpt-4o"}, false, "", 1},
      {"empty list", {{200, R"({"data":[]})"}}, {}, false, "", 1},
      {"401", {{401, "{}"}}, {}, true, "该 Key 无效（服务器返回 401）", 1},
      {"403", {{403, ""}}, {}, true, "该 Key 无效（服务器返回 403）", 1},
      {"401 on the second attempt",
       {{502, ""}, {401, ""}},
       {},
       true,
       "该 Key 无效（服务器返回 401）",
       2},
      {"402", {{402, "{}"}}, {}, false, "服务器返回 402", 3},
      {"201", {{201, R"({"data":[{"id":"x"}]})"}}, {}, false, "服务器返回 201", 3},
      {"304", {{304, ""}}, {}, false, "服务器返回 304", 3},
      {"500 then success", {{500, ""}, ok}, {"gpt-4o"}, false, "", 2},
      {"undecodable", {{200, R"({"data":[{"id":7}]})"}}, {}, false, "接口返回数据异常", 3},
      {"last error wins", {{500, ""}, {200, "<html>"}, {503, ""}}, {}, false, "服务器返回 503", 3},
  };
  for (const Case& c : cases) {
    ModelServer server(c.answers);
    HttpClient client(5s);
    ManualClock clock;
    ModelsResult r = fetchModelsRaw(client, clock, server.url(), "sk-key-0123");
    EXPECT_EQ(r.ids, c.ids) << c.name;
    EXPECT_EQ(r.authFail, c.authFail) << c.name;
    EXPECT_EQ(r.err.text(), c.err) << c.name;
    EXPECT_EQ(server.requests().size(), c.attempts) << c.name;
    // A pause follows every failed attempt, the third included, and never a rejection.
    size_t failed = c.err.empty() || c.authFail ? c.attempts - 1 : c.attempts;
    EXPECT_EQ(clock.sleeps, pauses(failed)) << c.name;
  }
}

TEST(FetchModelsRaw, ARejectionAfterAConnectionFailureStillEndsAtOnce) {
  RawServer server({"", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"});
  HttpClient client(5s);
  ManualClock clock;
  ModelsResult r = fetchModelsRaw(client, clock, server.url(), "sk-key-0123");
  EXPECT_TRUE(r.authFail);
  EXPECT_EQ(r.err.text(), "该 Key 无效（服务器返回 401）");
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(clock.sleeps, pauses(1));
}

TEST(FetchModelsRaw, UsesWhatArrivedOfACutBody) {
  RawServer server(
      {"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n"
       R"({"data":[{"id":"qwen-max"}]})"});
  HttpClient client(5s);
  ManualClock clock;
  ModelsResult r = fetchModelsRaw(client, clock, server.url(), "sk-key-0123");
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.ids, std::vector<std::string>{"qwen-max"});
}

TEST(FetchModelsRaw, AServiceThatNeverAnswersGivesThreeTimeouts) {
  SilentListener silent;
  HttpClient client(200ms);
  ManualClock clock;
  ModelsResult r = fetchModelsRaw(client, clock, silent.url(), "sk-key-0123");
  EXPECT_FALSE(r.authFail);
  EXPECT_EQ(r.err.text(), "访问 " + silent.url("/v1/models") + " 失败：请求超时");
  EXPECT_EQ(clock.sleeps, pauses(3));
}

TEST(FetchModelsRaw, ABaseWithoutAWebSchemeFailsBeforeSending) {
  ModelServer server({{200, "{}"}});
  HttpClient client(5s);
  for (const std::string& base :
       {server.url().substr(7), std::string("file:///etc"), std::string("")}) {
    ManualClock clock;
    ModelsResult r = fetchModelsRaw(client, clock, base, "sk-key-0123");
    EXPECT_FALSE(r.authFail) << base;
    EXPECT_EQ(r.err.text(), "API 地址 " + quote(base) + " 无效：必须以 http:// 或 https:// 开头");
    EXPECT_TRUE(clock.sleeps.empty()) << base;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(FetchModelsRaw, NoErrorTextEverHoldsTheKey) {
  const std::string key = "sk-SECRET-4f9a2c";
  LoopbackServer redirecting;
  redirecting.server().Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/passwd");
  });
  ModelServer rejecting({{401, ""}}), failing({{502, "Bearer " + key}}),
      garbled({{200, "{\"key\":\"" + key + "\"]"}});
  SilentListener silent;
  RawServer closing({""});
  const std::string bases[] = {
      closedPortURL(""), silent.url(),  redirecting.url(), rejecting.url(),
      failing.url(),     garbled.url(), closing.url(),
  };
  HttpClient client(200ms);
  for (const std::string& base : bases) {
    ManualClock clock;
    ModelsResult r = fetchModelsRaw(client, clock, base, key);
    ASSERT_TRUE(r.err) << base;
    for (Error e = r.err; e; e = e.cause()) {
      EXPECT_EQ(e.text().find("SECRET"), std::string::npos) << e.text();
    }
  }
}

}  // namespace
}  // namespace tarnwick
