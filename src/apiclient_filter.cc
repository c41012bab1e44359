// The non-chat pattern and the chat-model filter and order.
//
// std::regex knows nothing of Unicode case and counts "." per wchar_t, so
// the pattern runs over code points that are case-folded beforehand (the
// pattern's own letters folded the same way) instead of with icase. It is
// also slow: a hundred thousand ids take most of a second. Alternations of
// literals, which the built-in pattern is, therefore go through a literal
// search first; std::regex only confirms alternatives that hold "." or a
// quantifier, and only for ids that contain their literal part.
#include <algorithm>
#include <optional>
#include <regex>

#include "apiclient.h"
#include "config.h"
#include "unicode_case.h"

namespace tarnwick {

namespace {

struct Alternative {
  std::wstring literal;  // a part that every match of it holds
  bool whole = false;    // the alternative is nothing but this literal
};

}  // namespace

struct ModelPattern::Compiled {
  bool foldCase = false;
  std::wregex re;
  std::optional<std::vector<Alternative>> alternatives;  // none: regex only
};

namespace {

constexpr std::string_view kIgnoreCase = "(?i)";

std::wstring folded(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(simpleFold(static_cast<char32_t>(c)));
  return text;
}

// The pattern in std::regex's ECMAScript dialect: letters folded when case
// is ignored (escapes left alone), "." as "any code point but a line break"
// (ECMAScript's "." also refuses "\r" and U+2028/U+2029).
std::wstring toECMAScript(const std::wstring& pattern, bool foldCase) {
  std::wstring out;
  bool escaped = false, inClass = false;
  for (wchar_t c : pattern) {
    if (escaped) {
      out.push_back(c);
      escaped = false;
      continue;
    }
    if (c == L'\\') {
      escaped = true;
    } else if (inClass) {
      if (c == L']') inClass = false;
    } else if (c == L'[') {
      inClass = true;
    } else if (c == L'.') {
      out += L"[^\n]";
      continue;
    }
    out.push_back(foldCase ? static_cast<wchar_t>(simpleFold(static_cast<char32_t>(c))) : c);
  }
  return out;
}

// The alternatives of a pattern that is a plain alternation of literals,
// ".", and "?", "*", "+": for each, its longest run of characters that every
// match holds. None when the pattern holds anything else.
std::optional<std::vector<Alternative>> literalParts(const std::wstring& pattern) {
  if (pattern.find_first_of(L"\\()[]{}^$") != std::wstring::npos) return std::nullopt;
  std::vector<Alternative> alternatives;
  size_t start = 0;
  while (true) {
    size_t end = pattern.find(L'|', start);
    std::wstring_view alt = std::wstring_view(pattern).substr(
        start, end == std::wstring::npos ? std::wstring::npos : end - start);
    Alternative a;
    a.whole = true;
    std::wstring run;
    auto flush = [&] {
      if (run.size() > a.literal.size()) a.literal = run;
      run.clear();
    };
    for (size_t i = 0; i < alt.size(); ++i) {
      wchar_t c = alt[i];
      wchar_t next = i + 1 < alt.size() ? alt[i + 1] : 0;
      if (c == L'?' || c == L'*' || c == L'+' || c == L'.') {
        a.whole = false;
        flush();
      } else if (next == L'?' || next == L'*') {
        a.whole = false;  // an optional character is in no required run
        flush();
      } else {
        run.push_back(c);
        if (next == L'+') flush();
      }
    }
    flush();
    alternatives.push_back(std::move(a));
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return alternatives;
}

}  // namespace

Result<ModelPattern> ModelPattern::compile(std::string_view pattern) {
  auto c = std::make_shared<Compiled>();
  std::string_view body = pattern;
  if (body.substr(0, kIgnoreCase.size()) == kIgnoreCase) {
    c->foldCase = true;
    body.remove_prefix(kIgnoreCase.size());
  }
  const std::wstring text = decodeUTF8Lossy(body);
  try {
    c->re = std::wregex(toECMAScript(text, c->foldCase), std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    return {{}, Error("无法编译非聊天模型的正则表达式 " + quote(pattern) + "：" + e.what())};
  }
  c->alternatives = literalParts(c->foldCase ? folded(text) : text);
  ModelPattern p;
  p.compiled_ = std::move(c);
  return {std::move(p), {}};
}

bool ModelPattern::matchesDecoded(std::wstring text) const {
  if (!compiled_) return false;
  const Compiled& c = *compiled_;
  if (c.foldCase) text = folded(std::move(text));
  if (!c.alternatives) return std::regex_search(text, c.re);
  bool mayMatch = false;
  for (const auto& a : *c.alternatives) {
    if (text.find(a.literal) == std::wstring::npos) continue;
    if (a.whole) return true;
    mayMatch = true;
  }
  return mayMatch && std::regex_search(text, c.re);
}

bool ModelPattern::matches(std::string_view id) const {
  return matchesDecoded(decodeUTF8Lossy(id));
}

namespace {

const Result<ModelPattern>& compiledNonChat() {
  static const Result<ModelPattern> compiled = ModelPattern::compile(nonChatModelPattern);
  return compiled;
}

}  // namespace

const ModelPattern& nonChatModelRe() { return compiledNonChat().value; }

Error nonChatModelReStatus() { return compiledNonChat().err; }

std::vector<std::string> filterAndSortModels(const std::vector<std::string>& ids,
                                             const ModelPattern& nonChat) {
  // Each id's key is computed once; the sort only compares keys.
  struct Keyed {
    size_t rank;        // position in modelPriority; past its end for no family
    std::string lower;  // the id in lower case, as UTF-8
    size_t index;       // into ids
  };
  std::vector<Keyed> kept;
  kept.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    std::wstring text = decodeUTF8Lossy(ids[i]);
    if (nonChat.matchesDecoded(text)) continue;
    Keyed k{modelPriority.size(), {}, i};
    k.lower.reserve(ids[i].size());
    for (wchar_t c : text) appendUTF8(k.lower, simpleLower(static_cast<char32_t>(c)));
    for (size_t p = 0; p < modelPriority.size(); ++p) {
      if (std::string_view(k.lower).starts_with(modelPriority[p])) {
        k.rank = p;
        break;
      }
    }
    kept.push_back(std::move(k));
  }
  // Pointers are sorted rather than the keys themselves: moving a pointer
  // is cheaper than moving a string.
  std::vector<const Keyed*> order;
  order.reserve(kept.size());
  for (const Keyed& k : kept) order.push_back(&k);
  std::stable_sort(order.begin(), order.end(), [](const Keyed* a, const Keyed* b) {
    if (a->rank != b->rank) return a->rank < b->rank;
    return a->lower < b->lower;
  });
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const Keyed* k : order) out.push_back(ids[k->index]);
  return out;
}

std::vector<std::string> filterAndSortModels(const std::vector<std::string>& ids) {
  return filterAndSortModels(ids, nonChatModelRe());
}

}  // namespace tarnwick
