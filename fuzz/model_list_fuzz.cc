// The model list reader (decodeModelList) against nlohmann's DOM parser:
// what one accepts the other accepts, with the same ids, but for the
// reader's documented refusals (a NUL byte, a byte-order mark, nesting past
// kMaxJSONNesting, more than 10,000 ids or 1 MiB of them).
#include <cstdint>
#include <string>
#include <vector>

#include "apiclient.h"
#include "apiclient_json.h"
#include "json_oracle.h"

namespace {

using fuzzing::Mended;
using nlohmann::json;

constexpr size_t kMaxModels = 10000;
constexpr size_t kMaxModelIdBytes = 1u << 20;

// The ids the DOM holds, or nothing where the document is not a model list.
std::optional<std::vector<std::string>> domIds(const json& doc) {
  std::vector<std::string> ids;
  if (doc.is_null()) return ids;
  if (!doc.is_object()) return std::nullopt;
  auto data = doc.find("data");
  if (data == doc.end() || data->is_null()) return ids;
  if (!data->is_array()) return std::nullopt;
  for (const json& element : *data) {
    if (element.is_null()) {
      ids.emplace_back();
      continue;
    }
    if (!element.is_object()) return std::nullopt;
    auto id = element.find("id");
    if (id == element.end() || id->is_null()) {
      ids.emplace_back();
    } else if (id->is_string()) {
      ids.push_back(id->get<std::string>());
    } else {
      return std::nullopt;
    }
  }
  return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto ours = tarnwick::decodeModelList(body);
  const bool accepted = !ours.err;
  if (!accepted) FUZZ_CHECK(ours.value.empty());

  if (body.find('\0') != std::string_view::npos || body.substr(0, 3) == "\xEF\xBB\xBF") {
    FUZZ_CHECK(!accepted);
    return 0;
  }
  const Mended mended = fuzzing::mendForDOM(body);
  const auto dom = fuzzing::parseDOM(mended.text);
  const auto expected = dom ? domIds(*dom) : std::nullopt;
  size_t idBytes = 0;
  if (expected) {
    for (const auto& id : *expected) idBytes += id.size();
  }
  const bool overBounds =
      mended.depth > tarnwick::kMaxJSONNesting ||
      (expected && (expected->size() > kMaxModels || idBytes > kMaxModelIdBytes));
  if (accepted) {
    FUZZ_CHECK(expected.has_value());
    FUZZ_CHECK(!overBounds);
    FUZZ_CHECK(ours.value == *expected);
  } else if (expected && !overBounds) {
    // Refused within the bounds: only where the bounds could not be told
    // from the DOM (a "data" that came twice, the first one past them) or
    // the parser's token bound, neither of which a small body reaches.
    FUZZ_CHECK(body.size() * 8 > tarnwick::kMaxJSONToken || body.size() > 30000);
  }
  return 0;
}
