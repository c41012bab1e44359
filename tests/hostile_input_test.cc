// What the network can throw at the wizard: huge, trickled, looping,
// malformed and late answers from the remote configuration document and
// from the model service. Each must end in that stage's own fallback or
// error, within its time limit, and leave nothing behind.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "apiclient.h"
#include "configwriter.h"
#include "fakes.h"
#include "main_driver.h"
#include "main_steps_account.h"
#include "platform/fs.h"
#include "support/hostile_server.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::accept;
using testing::answer;
using testing::cancel;
using testing::HostileServer;
using testing::ManualClock;
using testing::ScopedEnv;
using testing::ScopedTempDir;
using testing::ScriptedDialogs;
using Reply = HostileServer::Reply;

const char kFallback[] = "https://fallback.example";
const char kKey[] = "sk-hostile-0001";
const char kRejected[] = "该 Key 无效（服务器返回 401）";
const char kGarbled[] = "接口返回数据异常";
const char kTooLarge[] = "失败：响应内容过大";

// One body serves both readers: each ignores the other's key.
std::string bothDocuments(const std::string& base, const std::string& ids,
                          const std::string& extra = "") {
  return R"({"api_base_url":)" + base + R"(,"data":[)" + ids + "]" + extra + "}";
}

std::string fiftyMiBDocument() {
  return bothDocuments(R"("https://big.example")", R"({"id":"gpt-4o"})",
                       R"(,"padding":")" + std::string(50u << 20, 'x') + "\"");
}

// "true," and 1,000 tabs, again and again to 15 MiB, the last tab made an
// "x": a 31 KB gzip answer. The parser starts its token afresh only at a
// string or a number, so it would hold all of it, then write eight bytes
// ("<U+0009>") for each tab into the text of its error, several times.
std::string tabbedLiterals() {
  const std::string piece = "true," + std::string(1000, '\t');
  std::string run;
  run.reserve(15u << 20);
  while (run.size() + piece.size() <= (15u << 20)) run += piece;
  run.back() = 'x';
  return R"(,"padding":[)" + run + "]";
}

struct Case {
  const char* name;
  std::vector<Reply> replies;       // per connection, the last one repeating
  std::chrono::milliseconds limit;  // the HTTP client's limit per request
  std::string base;                 // what the address resolution returns
  std::vector<std::string> ids;     // what the model list client returns...
  bool authFail;
  std::string err;     // ...or the start of its error after the address
  size_t failedTries;  // model list attempts that failed (each followed by a pause)
};

std::vector<Case> hostileCases() {
  const std::string plain = bothDocuments(R"("https://plain.example")", R"({"id":"gpt-4o"})");
  return {
      {"a 50 MiB body is refused",
       {HostileServer::answer(200, fiftyMiBDocument())},
       8s,
       kFallback,
       {},
       false,
       kTooLarge,
       3},
      {"a gzip body that inflates to 4 GiB is refused",
       {HostileServer::gzipBomb(4096)},
       8s,
       kFallback,
       {},
       false,
       kTooLarge,
       3},
      {"15 MiB of literals and tabs that end badly",
       {HostileServer::gzipped(
           bothDocuments(R"("https://tabs.example")", R"({"id":"gpt-4o"})", tabbedLiterals()))},
       8s,
       kFallback,
       {},
       false,
       kGarbled,
       3},
      {"a body without end is refused",
       {HostileServer::endless(R"({"api_base_url":"https://endless.example","data":[)" +
                               std::string(64u << 10, ' '))},
       8s,
       kFallback,
       {},
       false,
       kTooLarge,
       3},
      {"a body trickled a byte a second is cut at the time limit",
       {HostileServer::trickle(200, plain, 1s)},
       1500ms,
       kFallback,
       {},
       false,
       kGarbled,
       3},
      {"a redirect loop",
       {HostileServer::redirect("/loop")},
       5s,
       kFallback,
       {},
       false,
       "失败：重定向次数过多",
       3},
      {"a redirect to a local file",
       {HostileServer::redirect("file:///etc/passwd")},
       5s,
       kFallback,
       {},
       false,
       "失败：不支持的协议",
       3},
      {"invalid UTF-8 inside the values",
       {HostileServer::answer(
           200, bothDocuments("\"https://a\xFF.example\"",
                              "{\"id\":\"gpt-\xC0\xAF\"},{\"id\":\"\xED\xA0\x80x\"}"))},
       5s,
       "https://a\uFFFD.example",
       {"gpt-\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFDx"},
       false,
       "",
       0},
      {"escapes of lone surrogates",
       {HostileServer::answer(200, bothDocuments(R"("https://a\ud800.example")",
                                                 R"({"id":"gpt-\udfff"},{"id":"\ud83d\ude00"})"))},
       5s,
       "https://a\uFFFD.example",
       {"gpt-\uFFFD", "\U0001F600"},
       false,
       "",
       0},
      {"100,000 levels of nesting",
       {HostileServer::answer(200, bothDocuments(R"("https://deep.example")",
                                                 R"({"id":"x","n":)" + std::string(100000, '[') +
                                                     std::string(100000, ']') + "}"))},
       5s,
       kFallback,
       {},
       false,
       kGarbled,
       3},
      {"numbers beyond every number type where nothing is read",
       {HostileServer::answer(
           200, bothDocuments(R"("https://huge.example")", R"({"id":"gpt-4o","created":1e400})",
                              R"(,"n":-)" + std::string(400, '9')))},
       5s,
       "https://huge.example",
       {"gpt-4o"},
       false,
       "",
       0},
      {"numbers where texts belong, beyond every number type",
       {HostileServer::answer(200, bothDocuments("1e999", R"({"id":18446744073709551616})"))},
       5s,
       kFallback,
       {},
       false,
       kGarbled,
       3},
      {"an empty body with status 200",
       {HostileServer::answer(200, "")},
       5s,
       kFallback,
       {},
       false,
       kGarbled,
       3},
      {"a 401 after a time-out",
       {HostileServer::silence(),
        HostileServer::answer(401, R"({"api_base_url":"https://late.example"})")},
       500ms,
       "https://late.example",  // the document's status is never looked at
       {},
       true,
       kRejected,
       1},
  };
}

// HOME and TMPDIR point at empty folders that must stay empty.
class HostileInput : public ::testing::Test {
 protected:
  ScopedTempDir home, tmp;
  ScopedEnv homeEnv{"HOME", home.path().c_str()};
  ScopedEnv tmpEnv{"TMPDIR", tmp.path().c_str()};

  void expectNothingWritten(const char* name) {
    for (const std::string& dir : {home.path(), tmp.path()}) {
      Result<std::vector<std::string>> entries = listDir(dir);
      ASSERT_FALSE(entries.err) << entries.err.text();
      EXPECT_TRUE(entries.value.empty()) << name << ": " << dir << " holds " << entries.value[0];
    }
  }

  static Result<std::vector<std::string>> listDir(const std::string& dir);
};

Result<std::vector<std::string>> HostileInput::listDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {{}, systemError("opendir", dir, errno)};
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return {names, {}};
}

// Generous bounds: they only tell a stage that gives up from one that hangs.
std::chrono::steady_clock::duration hangBound(std::chrono::milliseconds limit, int requests) {
  return limit * requests + 30s;
}

TEST_F(HostileInput, AddressResolutionFallsBackOrTakesTheValue) {
  for (const Case& c : hostileCases()) {
    HostileServer server(c.replies);
    HttpClient client(c.limit);
    const auto start = std::chrono::steady_clock::now();
    std::string base = resolveBaseURL(
        client, {server.url("/cdn/api.json"), server.url("/raw/api.json")}, kFallback);
    EXPECT_LT(std::chrono::steady_clock::now() - start, hangBound(c.limit, 2)) << c.name;
    EXPECT_EQ(base, c.base) << c.name;
    expectNothingWritten(c.name);
  }
}

TEST_F(HostileInput, ModelListClientEndsInItsErrorOrTheIds) {
  for (const Case& c : hostileCases()) {
    HostileServer server(c.replies);
    HttpClient client(c.limit);
    ManualClock clock;
    const auto start = std::chrono::steady_clock::now();
    ModelsResult r = fetchModelsRaw(client, clock, server.url(), kKey);
    EXPECT_LT(std::chrono::steady_clock::now() - start, hangBound(c.limit, 3)) << c.name;
    EXPECT_EQ(r.ids, c.ids) << c.name;
    EXPECT_EQ(r.authFail, c.authFail) << c.name;
    if (c.err.empty()) {
      EXPECT_FALSE(r.err) << c.name << ": " << r.err.text();
    } else {
      EXPECT_NE(r.err.text().find(c.err), std::string::npos) << c.name << ": " << r.err.text();
    }
    EXPECT_EQ(clock.sleeps, std::vector<std::chrono::nanoseconds>(c.failedTries, 1500ms)) << c.name;
    expectNothingWritten(c.name);
  }
}

// The whole wizard, with the key accepted and then the model list answered
// by the hostile server: the run ends in the failure dialog of the model
// stage (a list that did arrive is shown first and cancelled) and nothing
// is written.
TEST_F(HostileInput, TheWizardEndsInTheModelStagesFailureAndWritesNothing) {
  for (const Case& c : hostileCases()) {
    std::vector<Reply> replies = {HostileServer::answer(200, R"({"data":[{"id":"gpt-4o"}]})")};
    replies.insert(replies.end(), c.replies.begin(), c.replies.end());
    HostileServer server(replies);
    HttpClient client(c.limit);
    ManualClock clock;
    AccountServices services{client, clock, [](const std::string&) { return Error(); }};
    std::vector<testing::DialogAnswer> script = {accept(), cancel(), answer(kKey)};
    if (!c.ids.empty()) script.push_back(cancel());  // the model list arrived
    ScriptedDialogs dialogs(script);
    // Stages after the model list must not be reached; one that is shows
    // up as a different last dialog or as a written file.
    auto unreached = [] { return Error("this stage must not run"); };
    WizardSteps steps{
        [] { return Error(); },
        [] { return Error(); },
        [] { return Error(); },
        [&] { return server.url(); },
        [&](const std::string& base) { return apiKeyStep(dialogs, base, services); },
        [&](const std::string& base, const std::string& key) {
          return modelPickStep(dialogs, base, key, services);
        },
        [] {
          return Result<bool>{false, Error("this stage must not run")};
        },
        writeConfig,
        unreached,
        unreached,
        unreached,
        unreached,
    };

    runWizard(dialogs, steps);

    EXPECT_TRUE(dialogs.answers.empty()) << c.name;
    ASSERT_FALSE(dialogs.shown.empty()) << c.name;
    const testing::DialogRecord& last = dialogs.shown.back();
    EXPECT_EQ(last.kind, "error") << c.name;
    const std::string prefix = "获取模型列表失败：\n\n";
    EXPECT_EQ(last.text.substr(0, prefix.size()), prefix) << c.name;
    const std::string why = c.ids.empty() ? c.err : "dialog canceled";
    EXPECT_NE(last.text.find(why), std::string::npos) << c.name << ": " << last.text;
    if (!c.ids.empty()) {
      EXPECT_EQ(dialogs.shown[dialogs.shown.size() - 2].items, c.ids) << c.name;
    }
    expectNothingWritten(c.name);
  }
}

}  // namespace
}  // namespace tarnwick
