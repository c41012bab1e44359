#include "main_steps_account.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "config.h"
#include "fakes.h"
#include "main_steps.h"
#include "support/loopback_server.h"

namespace tarnwick::testing {
// Compared whole, so that a wrong title, label or icon shows.
static bool operator==(const DialogRecord& a, const DialogRecord& b) {
  return a.kind == b.kind && a.title == b.title && a.text == b.text && a.okLabel == b.okLabel &&
         a.cancelLabel == b.cancelLabel && a.icon == b.icon && a.items == b.items &&
         a.hidden == b.hidden;
}
static void PrintTo(const DialogRecord& r, std::ostream* os) {
  *os << "{" << r.kind << " | " << r.title << " | " << r.text << " | " << r.okLabel << " | "
      << r.cancelLabel << " | icon " << static_cast<int>(r.icon) << " | " << r.items.size()
      << " items | hidden " << r.hidden << "}";
}

}  // namespace tarnwick::testing

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::accept;
using testing::answer;
using testing::cancel;
using testing::DialogRecord;
using testing::LoopbackServer;
using testing::ManualClock;
using testing::ScriptedDialogs;

const char kHint[] =
    "需要 Plovera API Key 才能继续。\n\n请点击「打开个人主页」，在「令牌」页面新建密钥，\n"
    "复制后回到此处继续输入。";
const std::string kPrompt =
    "请将 API Key 粘贴到下方（以 " + std::string(apiKeyPrefix) + " 开头）：";
const std::string kTitle(kWizardTitle);

// The dialogs one pass of the key entry shows.
DialogRecord entryShown() {
  return {"entry", "输入 API Key", kPrompt, "", "", Icon::none, {}, true};
}
DialogRecord progressShown() {
  return {"progress", "正在验证 API Key", "", "", "", Icon::none, {}, false};
}
DialogRecord progressClosed() { return {"progress-close", "", "", "", "", Icon::none, {}, false}; }
DialogRecord formatError() {
  return {"error", "输入错误", "API Key 格式不正确，请重新输入。", "", "", Icon::error, {}, false};
}

// The model service: answers /v1/models from a queue (the last answer
// repeats) and records the Authorization header of each request.
class ModelService {
 public:
  struct Answer {
    int status;
    std::string body;
  };
  explicit ModelService(std::vector<Answer> answers = {{200, R"({"data":[]})"}})
      : answers_(std::move(answers)) {
    server_.server().Get("/v1/models", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      auth_.push_back(req.get_header_value("Authorization"));
      const Answer& a = answers_[std::min(next_++, answers_.size() - 1)];
      res.status = a.status;
      res.set_content(a.body, "application/json");
    });
  }
  std::string baseURL() const { return server_.url(); }
  std::vector<std::string> auth() {
    std::lock_guard<std::mutex> lock(mu_);
    return auth_;
  }

 private:
  LoopbackServer server_;
  std::vector<Answer> answers_;
  std::mutex mu_;
  size_t next_ = 0;
  std::vector<std::string> auth_;
};

// The HTTP client is made after the service so that it is gone first.
struct Harness {
  ModelService service;
  HttpClient http{5s};
  ManualClock clock;
  std::vector<std::string> opened;
  AccountServices services{http, clock, [this](const std::string& url) {
                             opened.push_back(url);
                             return Error("no browser here");
                           }};
  explicit Harness(std::vector<ModelService::Answer> answers = {{200, R"({"data":[]})"}})
      : service(std::move(answers)) {}
};

TEST(ApiKeyStep, ARejectedKeyLeadsBackToTheEntryUntilOneIsAccepted) {
  Harness h({{401, "{}"}, {200, R"({"data":[{"id":"gpt-4o"}]})"}});
  ScriptedDialogs dialogs({cancel(), answer("sk-rejected-1"), answer("sk-accepted-2")});
  auto key = apiKeyStep(dialogs, h.service.baseURL(), h.services);
  EXPECT_FALSE(key.err) << key.err.text();
  EXPECT_EQ(key.value, "sk-accepted-2");
  EXPECT_EQ(h.service.auth(),
            (std::vector<std::string>{"Bearer sk-rejected-1", "Bearer sk-accepted-2"}));
  EXPECT_TRUE(h.opened.empty());
  const std::vector<DialogRecord> want = {
      {"question",
       "获取 API Key",
       kHint,
       "打开个人主页",
       "已有密钥，直接输入",
       Icon::information,
       {},
       false},
      entryShown(),
      progressShown(),
      progressClosed(),
      {"error",
       "验证失败",
       "API Key 验证失败：该 Key 无效（服务器返回 401）",
       "",
       "",
       Icon::error,
       {},
       false},
      entryShown(),
      progressShown(),
      progressClosed(),
  };
  EXPECT_EQ(dialogs.shown, want);
}

TEST(ApiKeyStep, AnAcceptedHintOpensTheKeyPageAndGoesStraightToTheEntry) {
  Harness h;
  ScriptedDialogs dialogs({accept(), cancel()});
  auto key = apiKeyStep(dialogs, h.service.baseURL(), h.services);
  EXPECT_EQ(key.value, "");
  EXPECT_EQ(key.err.text(), "dialog canceled");
  EXPECT_EQ(h.opened, std::vector<std::string>{std::string(CFG.PersonalCenterURL)});
  EXPECT_EQ(dialogs.kinds(), (std::vector<std::string>{"question", "entry"}));
  EXPECT_TRUE(h.service.auth().empty());
}

TEST(ApiKeyStep, ServerErrorsAreOfferedAsANetworkRetryThatAsksForTheKeyAgain) {
  Harness h({{502, ""}});
  ScriptedDialogs dialogs({cancel(), answer("sk-0123456789"), accept(), cancel()});
  auto key = apiKeyStep(dialogs, h.service.baseURL(), h.services);
  EXPECT_EQ(key.err.text(), "dialog canceled");
  EXPECT_EQ(h.service.auth(), std::vector<std::string>(3, "Bearer sk-0123456789"));
  EXPECT_EQ(h.clock.sleeps, std::vector<std::chrono::nanoseconds>(3, 1500ms));
  ASSERT_EQ(dialogs.shown.size(), 6u);
  EXPECT_EQ(dialogs.shown[4],
            (DialogRecord{"question",
                          "验证失败",
                          "验证失败（网络问题，非密钥错误）：服务器返回 502\n\n是否重试？",
                          "重试",
                          "取消",
                          Icon::warning,
                          {},
                          false}));
  EXPECT_EQ(dialogs.shown[5], entryShown());  // a fresh entry, not the same key again
}

TEST(ApiKeyStep, ADeclinedRetryEndsWithTheQuestionsOwnError) {
  Harness h({{500, ""}});
  ScriptedDialogs dialogs({cancel(), answer("sk-0123456789"), {Error("question failed"), ""}});
  auto key = apiKeyStep(dialogs, h.service.baseURL(), h.services);
  EXPECT_EQ(key.value, "");
  EXPECT_EQ(key.err.text(), "question failed");
}

TEST(ApiKeyStep, TheKeyIsTrimmedMeasuredInBytesAndHoldsNoControlCharacter) {
  struct Case {
    const char* name;
    std::string typed;
    std::string sent;  // "" when the format error comes instead
  };
  const Case cases[] = {
      {"10 bytes", "0123456789", "0123456789"},
      {"9 bytes", "012345678", ""},
      {"four Chinese characters", "密钥密钥", "密钥密钥"},
      {"white space around", " \t\r\nsk-abcdefgh\r\n\t ", "sk-abcdefgh"},
      {"9 bytes inside white space", "   012345678\n", ""},
      {"inner space kept", "sk-abc defg", "sk-abc defg"},
      {"ideographic spaces", "\u3000sk-abcdefgh\u3000", "sk-abcdefgh"},
      {"no prefix", "ABCDEFGHIJKL", "ABCDEFGHIJKL"},
      {"empty", "", ""},
      {"an inner tab", "sk-abc\tdefgh", ""},
      {"an inner line break", "sk-abc\r\ndefgh", ""},
      {"an inner NUL", std::string("sk-abc\0defgh", 12), ""},
      {"an escape sequence", "sk-abc\x1B[0mdefgh", ""},
      {"a trailing DEL", "sk-abcdefgh\x7F", ""},
      {"a no-break space inside", "sk-abc\u00A0defgh", "sk-abc\u00A0defgh"},
      // Browsers often copy one beside the text.
      {"a no-break space before", "\u00A0sk-abcdefgh", "sk-abcdefgh"},
      {"a no-break space after", "sk-abcdefgh\u00A0", "sk-abcdefgh"},
  };
  for (const Case& c : cases) {
    Harness h;
    ScriptedDialogs dialogs({cancel(), answer(c.typed), cancel()});
    auto key = apiKeyStep(dialogs, h.service.baseURL(), h.services);
    if (c.sent.empty()) {
      EXPECT_EQ(key.err.text(), "dialog canceled") << c.name;
      EXPECT_EQ(dialogs.shown.at(2), formatError()) << c.name;
      EXPECT_EQ(dialogs.shown.at(3), entryShown()) << c.name;
      EXPECT_TRUE(h.service.auth().empty()) << c.name;
    } else {
      // An empty model list still accepts the key.
      EXPECT_FALSE(key.err) << c.name << ": " << key.err.text();
      EXPECT_EQ(key.value, c.sent) << c.name;
      EXPECT_EQ(h.service.auth(), std::vector<std::string>{"Bearer " + c.sent}) << c.name;
      dialogs.answers.clear();
    }
  }
}

TEST(ApiKeyStep, ValidatesWithoutAProgressDialogWhenNoneCanBeShown) {
  Harness h;
  ScriptedDialogs dialogs({cancel(), answer("sk-0123456789")});
  dialogs.progressFails = true;
  auto key = apiKeyStep(dialogs, h.service.baseURL(), h.services);
  EXPECT_FALSE(key.err) << key.err.text();
  EXPECT_EQ(key.value, "sk-0123456789");
  EXPECT_EQ(dialogs.kinds(), (std::vector<std::string>{"question", "entry", "progress"}));
}

const char kModelList[] =
    R"({"data":[{"id":"whisper-1"},{"id":"o3-mini"},{"id":"gpt-4o"},{"id":"Claude-3-5-Haiku"}]})";

TEST(ModelPickStep, OffersTheFilteredOrderedList) {
  struct Case {
    const char* name;
    testing::DialogAnswer choice;
    std::string want;
  };
  const Case cases[] = {
      {"a chosen id", answer("o3-mini"), "o3-mini"},
      {"nothing chosen", answer(""), "Claude-3-5-Haiku"},
  };
  for (const Case& c : cases) {
    Harness h({{200, kModelList}});
    ScriptedDialogs dialogs({c.choice});
    auto model = modelPickStep(dialogs, h.service.baseURL() + "/", "sk-0123456789", h.services);
    EXPECT_FALSE(model.err) << c.name;
    EXPECT_EQ(model.value, c.want) << c.name;
    EXPECT_EQ(h.service.auth(), std::vector<std::string>{"Bearer sk-0123456789"});
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0], (DialogRecord{"list",
                                              kTitle,
                                              "选择默认使用的模型（之后可在 Tarnwick 内切换）：",
                                              "",
                                              "",
                                              Icon::none,
                                              {"Claude-3-5-Haiku", "gpt-4o", "o3-mini"},
                                              false}));
  }
}

TEST(ModelPickStep, Failures) {
  struct Case {
    const char* name;
    std::vector<ModelService::Answer> answers;
    std::vector<testing::DialogAnswer> script;
    std::string err;
    size_t pauses;
  };
  const Case cases[] = {
      {"empty list", {{200, R"({"data":[]})"}}, {}, "未获取到可用模型列表", 0},
      {"only non-chat models",
       {{200, R"({"data":[{"id":"tts-1"},{"id":"dall-e-3"}]})"}},
       {},
       "未获取到可用模型列表",
       0},
      {"rejected key", {{403, ""}}, {}, "该 Key 无效（服务器返回 403）", 0},
      {"server error", {{500, ""}}, {}, "服务器返回 500", 3},
      {"list cancelled", {{200, kModelList}}, {cancel()}, "dialog canceled", 0},
  };
  for (const Case& c : cases) {
    Harness h(c.answers);
    ScriptedDialogs dialogs(c.script);
    auto model = modelPickStep(dialogs, h.service.baseURL(), "sk-0123456789", h.services);
    EXPECT_EQ(model.value, "") << c.name;
    EXPECT_EQ(model.err.text(), c.err) << c.name;
    EXPECT_EQ(dialogs.shown.size(), c.script.size()) << c.name;  // a list only when there is one
    EXPECT_EQ(h.clock.sleeps.size(), c.pauses) << c.name;
  }
}

TEST(SandboxStep, OnlyTheStrictEntryIsStrict) {
  struct Case {
    testing::DialogAnswer choice;
    bool strict;
    std::string err;
  };
  const Case cases[] = {
      {answer(std::string(sandboxOptions[0])), false, ""},
      {answer(std::string(sandboxOptions[1])), false, ""},
      {answer(std::string(sandboxOptions[2])), true, ""},
      {answer(""), false, ""},
      {cancel(), false, "dialog canceled"},
  };
  for (const Case& c : cases) {
    ScriptedDialogs dialogs({c.choice});
    auto strict = sandboxStep(dialogs);
    EXPECT_EQ(strict.value, c.strict) << c.choice.text;
    EXPECT_EQ(strict.err.text(), c.err) << c.choice.text;
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0],
              (DialogRecord{"list",
                            kTitle,
                            "选择 Tarnwick 的沙箱安全级别（初次使用推荐选择「标准」）：",
                            "",
                            "",
                            Icon::none,
                            {sandboxOptions.begin(), sandboxOptions.end()},
                            false}));
  }
}

}  // namespace
}  // namespace tarnwick
