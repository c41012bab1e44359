// The macOS dialog backend against stand-in osascript executables: what it
// runs, how it reads answers, cancels and failures, and that no progress
// panel can hold the wizard up.
#include "platform/dialog_osascript.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "fakes.h"
#include "platform/process.h"
#include "support/jxa.h"

namespace tarnwick {
namespace {

using testing::readFile;
using testing::ScopedTempDir;
using testing::writeExecutable;

std::vector<std::string> splitNul(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    size_t j = s.find('\0', i);
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// A stand-in osascript that records its arguments and standard input and
// answers with `answer` (bash).
class FakeOsascript {
 public:
  explicit FakeOsascript(const std::string& answer = "exit 0") {
    writeExecutable(path(),
                    "#!/bin/bash\n"
                    "d='" +
                        dir_.path() +
                        "'\n"
                        "printf '%s\\0' \"$@\" > \"$d/argv\"\n"
                        "cat > \"$d/stdin\"\n" +
                        answer + "\n");
  }
  std::string path() const { return dir_ / "osascript"; }
  std::vector<std::string> argv() const { return splitNul(readFile(dir_ / "argv")); }
  std::string script() const { return readFile(dir_ / "stdin"); }

 private:
  ScopedTempDir dir_;
};

const std::string kText = "他说：\"不要\"\n\\ </script> %BODY%";

// One dialog of `kind`, its answer as text.
Result<std::string> show(Dialogs& d, const std::string& kind) {
  if (kind == "question") return {"", d.question({kText, "t", "是", "否", Icon::question})};
  if (kind == "information") return {"", d.information({kText, "t", "", Icon::information})};
  if (kind == "error") return {"", d.error({kText, "t", "", Icon::error})};
  if (kind == "entry") return d.entry({kText, "t", true});
  return d.list({"选择", {"m-1", "模型 2"}, "t"});
}

TEST(OsascriptDialogsTest, ScriptsGoOnStandardInput) {
  FakeOsascript osascript;
  auto dialogs = makeOsascriptDialogs(osascript.path());
  ASSERT_FALSE(dialogs->question({kText, "标题", "开始配置", "取消", Icon::information}));
  EXPECT_EQ(osascript.argv(), (std::vector<std::string>{"-l", "JavaScript"}));
  EXPECT_EQ(osascript.script(),
            osascriptQuestionScript({kText, "标题", "开始配置", "取消", Icon::information}));

  // The give-up time of unattended checks reaches every dialog that has one.
  auto checking = makeOsascriptDialogs(osascript.path(), 4);
  ASSERT_FALSE(checking->entry({"p", "t", true}).err);
  EXPECT_EQ(osascript.script(), osascriptEntryScript({"p", "t", true}, 4));
}

TEST(OsascriptDialogsTest, AnswersBecomeResults) {
  struct Case {
    const char* answer;
    const char* entry;  // what entry() gives, or nullptr for an error
    const char* list;   // what list() gives over {"a", "b\nc"}, or nullptr
    const char* inError;
  };
  const std::vector<Case> cases = {
      {"printf '1\\n'", "1", "b\nc", ""},
      {"printf '0\\n'", "0", "a", ""},
      {"printf '\\n'", "", "", ""},  // a list confirmed with nothing chosen
      {"exit 0", "", "", ""},
      {"printf '7\\n'", "7", nullptr, "unexpected choice \"7\""},
      {"printf 'sk-key\\n'", "sk-key", nullptr, "unexpected choice"},
      {"exit 3", nullptr, nullptr, kDialogCanceled},
      {"echo 'osascript[310:4411] warning: scripting addition' >&2; exit 3", nullptr, nullptr,
       kDialogCanceled},
      // Status 1 is osascript's own failure, with or without a message.
      {"exit 1", nullptr, nullptr, "osascript failed: exit status 1"},
      {"echo 'execution error: No user interaction allowed. (-1713)' >&2; exit 1", nullptr, nullptr,
       "exit status 1: execution error: No user interaction allowed. (-1713)"},
      {"echo 'Error: boom (-2700)' >&2; exit 2", nullptr, nullptr,
       "exit status 2: Error: boom (-2700)"},
      {"kill -TERM $$", nullptr, nullptr, "osascript failed: signal: terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeOsascript osascript(c.answer);
    auto dialogs = makeOsascriptDialogs(osascript.path());
    auto entered = dialogs->entry({"API Key", "t", true});
    auto chosen = dialogs->list({"p", {"a", "b\nc"}, "t"});
    for (auto [got, want] : {std::pair{&entered, c.entry}, std::pair{&chosen, c.list}}) {
      if (want) {
        EXPECT_FALSE(got->err) << got->err.text();
        EXPECT_EQ(got->value, want);
      } else {
        ASSERT_TRUE(got->err);
        EXPECT_NE(got->err.text().find(c.inError), std::string::npos) << got->err.text();
        if (std::string(c.inError) != kDialogCanceled) {
          EXPECT_NE(got->err.text(), kDialogCanceled);
        }
      }
    }
    Error asked = dialogs->question({"q", "t", "好", "不", Icon::none});
    EXPECT_EQ(asked ? asked.text() : "", c.entry ? "" : entered.err.text());
  }
}

// The list script answers with the chosen item's index (String(index) in
// the script); anything else, and an index past the last item, is refused
// before it is used.
TEST(OsascriptDialogsTest, ListAnswerIsAnIndexBelowTheItemCount) {
  struct Case {
    std::string answer;
    size_t count;
    std::optional<size_t> want;
  };
  const std::vector<Case> cases = {
      {"0", 2, 0},
      {"1", 2, 1},
      {"2", 2, std::nullopt},  // the item count itself
      {"0", 0, std::nullopt},
      {"9999", 10000, 9999},
      {"10000", 10000, std::nullopt},
      {"", 2, std::nullopt},
      {" 1", 2, std::nullopt},
      {"+1", 2, std::nullopt},
      {"-0", 2, std::nullopt},
      {"1\n", 2, std::nullopt},
      {"0x1", 2, std::nullopt},
      {"18446744073709551617", 2, std::nullopt},  // 2^64 + 1: wraps to 1 in 64 bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(osascriptListChoice(c.answer, c.count), c.want)
        << quote(c.answer) << " of " << c.count;
  }
}

// The generated scripts, run by a stand-in osascript that prints warnings
// on standard error first (as osascript has on several macOS versions),
// under the JXA stand-ins: a cancel is a cancel for every dialog kind, and
// an answer is still the answer.
TEST(OsascriptDialogsTest, WarningsOnStandardErrorChangeNoOutcome) {
  const std::string node = lookPath("node");
  ASSERT_FALSE(node.empty()) << "node is not installed (scripts/install-deps)";
  const std::string noise =
      "osascript[1204:5531] warning: could not load scripting addition\n"
      "2024-05-01 10:00:00.000 osascript[1204:5531] sdef warning for type text\n";
  const nlohmann::json cancel = {
      {"throws", {{"errorNumber", -128}, {"message", "User canceled."}}}};
  struct Case {
    const char* kind;
    nlohmann::json scenario;
    const char* want;  // the answer; nullptr: cancelled
  };
  const std::vector<Case> cases = {
      {"question", cancel, nullptr},
      {"information", cancel, nullptr},
      {"error", cancel, nullptr},
      {"entry", cancel, nullptr},
      {"list", {{"choice", false}}, nullptr},
      {"question", nlohmann::json::object(), ""},
      {"entry", {{"reply", {{"textReturned", "sk-密钥 \"1\""}}}}, "sk-密钥 \"1\""},
      {"list", {{"choice", {"模型 2"}}}, "模型 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " in " + c.scenario.dump());
    ScopedTempDir dir;
    auto dialogs = makeOsascriptDialogs(testing::writeJxaOsascript(dir, node, c.scenario, noise));
    Result<std::string> got = show(*dialogs, c.kind);
    if (c.want) {
      EXPECT_FALSE(got.err) << got.err.text();
      EXPECT_EQ(got.value, c.want);
    } else {
      EXPECT_EQ(got.err.text(), kDialogCanceled);
    }
  }
}

TEST(OsascriptDialogsTest, MissingOsascriptIsAnError) {
  auto dialogs = makeOsascriptDialogs("/nonexistent/osascript");
  Error err = dialogs->question({"q", "t", "好", "不", Icon::none});
  ASSERT_TRUE(err);
  EXPECT_NE(err.text(), kDialogCanceled);
  EXPECT_TRUE(dialogs->progress("p").err);
}

TEST(OsascriptDialogsTest, ProgressTextsArriveAsJSONLinesAndCloseWaits) {
  ScopedTempDir dir;
  const std::string path = dir / "osascript";
  writeExecutable(path,
                  "#!/bin/bash\n"
                  "printf '%s\\0' \"$@\" > '" +
                      dir / "argv" +
                      "'\n"
                      "cat > '" +
                      dir / "lines" +
                      "'\n"
                      "sleep 0.3\n"
                      "touch '" +
                      dir / "exited" + "'\n");
  auto progress = makeOsascriptDialogs(path)->progress("正在安装 Tarnwick");
  ASSERT_FALSE(progress.err) << progress.err.text();
  progress.value->setText("剩余 598 秒");
  progress.value->setText(kText);
  progress.value->close();
  EXPECT_EQ(::access((dir / "exited").c_str(), F_OK), 0)
      << "close() returned before osascript exited";
  EXPECT_EQ(splitNul(readFile(dir / "argv")),
            (std::vector<std::string>{"-l", "JavaScript", "-e",
                                      osascriptProgressScript("正在安装 Tarnwick")}));
  EXPECT_EQ(readFile(dir / "lines"),
            osascriptProgressLine("剩余 598 秒") + osascriptProgressLine(kText));
}

}  // namespace
}  // namespace tarnwick
