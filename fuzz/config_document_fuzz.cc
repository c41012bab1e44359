// The remote configuration document reader (decodeConfigDocument) against
// nlohmann's DOM parser: what one accepts the other accepts, with the same
// "api_base_url", but for the reader's documented refusals (a NUL byte, a
// byte-order mark, nesting past kMaxJSONNesting, a body past
// kMaxConfigDocumentBytes). The address the wizard takes from it
// (announcedBaseURL) is that value where acceptableBaseURL takes it.
#include <cstdint>
#include <string>

#include "apiclient.h"
#include "apiclient_json.h"
#include "json_oracle.h"

namespace {

using nlohmann::json;

// The top-level "api_base_url" of the DOM, or nothing where the document
// is not a configuration document.
std::optional<std::string> domBaseURL(const json& doc) {
  if (doc.is_null()) return "";
  if (!doc.is_object()) return std::nullopt;
  auto url = doc.find("api_base_url");
  if (url == doc.end() || url->is_null()) return "";
  if (!url->is_string()) return std::nullopt;
  return url->get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto ours = tarnwick::decodeConfigDocument(body);
  const bool accepted = !ours.err;
  if (!accepted) FUZZ_CHECK(ours.value.empty());

  if (body.find('\0') != std::string_view::npos || body.substr(0, 3) == "\xEF\xBB\xBF" ||
      body.size() > tarnwick::kMaxConfigDocumentBytes) {
    FUZZ_CHECK(!accepted);
    return 0;
  }
  const fuzzing::Mended mended = fuzzing::mendForDOM(body);
  const auto dom = fuzzing::parseDOM(mended.text);
  const auto expected = dom ? domBaseURL(*dom) : std::nullopt;
  const bool overBounds = mended.depth > tarnwick::kMaxJSONNesting;
  if (accepted) {
    FUZZ_CHECK(expected.has_value());
    FUZZ_CHECK(!overBounds);
    FUZZ_CHECK(ours.value == *expected);
  } else if (expected && !overBounds) {
    // Only the parser's token bound, which a small body does not reach.
    FUZZ_CHECK(body.size() * 8 > tarnwick::kMaxJSONToken);
  }
  const std::string builtIn = size % 2 ? "http://127.0.0.1:9" : "https://built.in";
  const std::string announced = tarnwick::announcedBaseURL(body, builtIn);
  FUZZ_CHECK(announced ==
             (accepted && tarnwick::acceptableBaseURL(ours.value, builtIn) ? ours.value : ""));
  return 0;
}
