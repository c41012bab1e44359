// The Plovera service: its API base address (from the remote configuration
// document), the model list client, the non-chat pattern and the chat-model
// filter and order. Each operation has a product form that uses the shared
// HTTP client, the system clock and the built-in tables, and a form that
// takes them, for tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/http.h"

namespace tarnwick {

// ---- API base address -------------------------------------------------

// The current API base address from the remote configuration document, or
// the built-in one. Never fails, shows nothing.
std::string resolveBaseURL();

// Asks `checkURLs` in order and returns the first "api_base_url" that
// acceptableBaseURL takes, byte for byte; `fallback`, the built-in address,
// when none gives one. Every failure is silent.
std::string resolveBaseURL(HttpClient& client, const std::vector<std::string>& checkURLs,
                           std::string_view fallback);

// Whether an address announced by the document may be used: it begins with
// "https://" (or "http://" when the built-in address does, as in builds
// against loopback servers) and holds no control character and no space.
// The document comes from trusted https addresses; a plain-http target, or
// one that a request or a configuration file would read differently, does
// not.
bool acceptableBaseURL(std::string_view value, std::string_view builtIn);

// The remote configuration document's "api_base_url": "" when the document
// is null or the key is missing, null or empty; an error when the body is
// not one JSON object (or null) or the value is not a string or null, and
// when the body is longer than kMaxConfigDocumentBytes. Strings are read
// leniently and bounded as apiclient_json.h says.
Result<std::string> decodeConfigDocument(std::string_view body);

// The launch script reads the same document at every start and takes no
// longer one; so neither does the wizard, lest the two take different
// addresses.
inline constexpr size_t kMaxConfigDocumentBytes = 64u << 10;

// The address that the body of a document announces and acceptableBaseURL
// takes; "" when there is none. The launch script takes the same from the
// same body.
std::string announcedBaseURL(std::string_view body, std::string_view builtIn);

// ---- Model list -------------------------------------------------------

// Exactly one of: success (ids, no error), rejection of the key (authFail
// and an error), failure (an error).
struct ModelsResult {
  std::vector<std::string> ids;
  bool authFail = false;
  Error err;
};

// GET baseURL (trailing "/" removed) + "/v1/models" with the key as bearer
// token: up to three attempts with a 1.5 s pause after each failed one; a
// 401 or 403 ends at once as a rejection. Error texts never hold the key.
ModelsResult fetchModelsRaw(const std::string& baseURL, const std::string& apiKey);
ModelsResult fetchModelsRaw(HttpClient& client, Clock& clock, const std::string& baseURL,
                            const std::string& apiKey);

// The ids of a model list document, in order ("" for an element without an
// id); an error when the body is not such a document, or when it lists more
// than 10,000 models or more than 1 MiB of ids (bounds that keep the list
// and its sorted copies small whatever a server sends).
Result<std::vector<std::string>> decodeModelList(std::string_view body);

// ---- Non-chat pattern and model order ---------------------------------

// A compiled model-id pattern. A leading "(?i)" makes it ignore case by
// Unicode simple case folding; "." is one code point other than a line
// break; the search is unanchored. Ids are read as UTF-8, each invalid byte
// counting as one character. Patterns that are a plain alternation of
// literals (with "." and "?", "*", "+") are searched for by their literal
// parts first, so that std::regex only runs on the few ids that may match.
class ModelPattern {
 public:
  // The error quotes the pattern.
  static Result<ModelPattern> compile(std::string_view pattern);

  bool matches(std::string_view id) const;
  // The same for an id already decoded into code points.
  bool matchesDecoded(std::wstring text) const;

 private:
  struct Compiled;
  std::shared_ptr<const Compiled> compiled_;  // null: matches nothing
};

// `nonChatModelRe`, compiled from the built-in pattern text the first time
// it is asked for (the driver asks at start-up, via nonChatModelReStatus).
const ModelPattern& nonChatModelRe();

// Whether the non-chat pattern compiled; the error quotes the pattern.
Error nonChatModelReStatus();

// The ids without those `nonChat` matches, the families of modelPriority
// first in that order, each ordered by the bytes of its lower-case form,
// then the ids of no family; ties keep their input order.
std::vector<std::string> filterAndSortModels(const std::vector<std::string>& ids);
std::vector<std::string> filterAndSortModels(const std::vector<std::string>& ids,
                                             const ModelPattern& nonChat);

}  // namespace tarnwick
