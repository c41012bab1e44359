// The service account steps: API key, model and sandbox level.
#include "main_steps_account.h"

#include "apiclient.h"
#include "config.h"
#include "main_steps.h"
#include "platform/utf8.h"
#include "unicode_case.h"
#include "utils.h"

namespace tarnwick {

namespace {

constexpr size_t kMinKeyBytes = 10;

const std::string kHintTitle = "获取 API Key";
const std::string kHintText =
    "需要 " + std::string(CFG.PlatformName) +
    " API Key 才能继续。\n\n请点击「打开个人主页」，在「令牌」页面新建密钥，\n"
    "复制后回到此处继续输入。";
const std::string kEntryTitle = "输入 API Key";
const std::string kEntryPrompt =
    "请将 API Key 粘贴到下方（以 " + std::string(apiKeyPrefix) + " 开头）：";
const std::string kFormatTitle = "输入错误";
const std::string kFormatText = "API Key 格式不正确，请重新输入。";
const std::string kValidatingTitle = "正在验证 API Key";
const std::string kFailedTitle = "验证失败";
const std::string kModelPrompt = "选择默认使用的模型（之后可在 Tarnwick 内切换）：";
const std::string kSandboxPrompt = "选择 Tarnwick 的沙箱安全级别（初次使用推荐选择「标准」）：";
const std::string kStrictPrefix = "严格";

bool isWhiteSpace(char32_t c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The validation behind its progress dialog, which is closed on every path.
ModelsResult validate(Dialogs& dialogs, const std::string& baseURL, const std::string& key,
                      const AccountServices& services) {
  Result<std::unique_ptr<ProgressDialog>> progress = dialogs.progress(kValidatingTitle);
  ModelsResult r = fetchModelsRaw(services.http, services.clock, baseURL, key);
  if (progress.value) progress.value->close();
  return r;
}

}  // namespace

std::string trimSpace(const std::string& text) {
  const std::wstring cps = decodeUTF8Lossy(text);
  size_t first = 0, last = cps.size();
  while (first < last && isWhiteSpace(static_cast<char32_t>(cps[first]))) ++first;
  while (last > first && isWhiteSpace(static_cast<char32_t>(cps[last - 1]))) --last;
  // Back to byte offsets: white space is valid UTF-8, so every code point
  // before `first` and after `last` is a whole sequence of known length.
  auto bytes = [](char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; };
  size_t begin = 0, end = text.size();
  for (size_t i = 0; i < first; ++i) begin += bytes(static_cast<char32_t>(cps[i]));
  for (size_t i = last; i < cps.size(); ++i) end -= bytes(static_cast<char32_t>(cps[i]));
  return text.substr(begin, end - begin);
}

AccountServices productAccountServices() { return {httpClient(), systemClock(), openBrowser}; }

Result<std::string> apiKeyStep(Dialogs& dialogs, const std::string& baseURL,
                               const AccountServices& services) {
  if (!dialogs.question(
          {kHintText, kHintTitle, "打开个人主页", "已有密钥，直接输入", Icon::information})) {
    (void)services.openBrowser(std::string(CFG.PersonalCenterURL));  // the user can still type
  }
  while (true) {
    Result<std::string> entry = dialogs.entry({kEntryPrompt, kEntryTitle, /*hidden=*/true});
    if (entry.err) return {"", entry.err};
    const std::string key = trimSpace(entry.value);
    // A control character could never go into the request's header.
    if (key.size() < kMinKeyBytes || hasControlChar(key)) {
      dialogs.error({kFormatText, kFormatTitle, "", Icon::error});
      continue;
    }
    ModelsResult r = validate(dialogs, baseURL, key, services);
    if (!r.err) return {key, {}};
    if (r.authFail) {
      dialogs.error({"API Key 验证失败：" + r.err.text(), kFailedTitle, "", Icon::error});
      continue;
    }
    Error declined =
        dialogs.question({"验证失败（网络问题，非密钥错误）：" + r.err.text() + "\n\n是否重试？",
                          kFailedTitle, "重试", "取消", Icon::warning});
    if (declined) return {"", declined};
  }
}

Result<std::string> modelPickStep(Dialogs& dialogs, const std::string& baseURL,
                                  const std::string& apiKey, const AccountServices& services) {
  ModelsResult r = fetchModelsRaw(services.http, services.clock, baseURL, apiKey);
  if (r.err) return {"", r.err};
  std::vector<std::string> ids = filterAndSortModels(r.ids);
  if (ids.empty()) return {"", Error("未获取到可用模型列表")};
  Result<std::string> choice = dialogs.list({kModelPrompt, ids, std::string(kWizardTitle)});
  if (choice.err) return {"", choice.err};
  if (choice.value.empty()) return {ids.front(), {}};
  return choice;
}

Result<std::string> apiKeyStep(Dialogs& dialogs, const std::string& baseURL) {
  return apiKeyStep(dialogs, baseURL, productAccountServices());
}

Result<std::string> modelPickStep(Dialogs& dialogs, const std::string& baseURL,
                                  const std::string& apiKey) {
  return modelPickStep(dialogs, baseURL, apiKey, productAccountServices());
}

Result<bool> sandboxStep(Dialogs& dialogs) {
  std::vector<std::string> items(sandboxOptions.begin(), sandboxOptions.end());
  Result<std::string> choice = dialogs.list({kSandboxPrompt, items, std::string(kWizardTitle)});
  if (choice.err) return {false, choice.err};
  return {std::string_view(choice.value).starts_with(kStrictPrefix), {}};
}

}  // namespace tarnwick
