#include <gtest/gtest.h>

#include "apiclient.h"
#include "config.h"

namespace tarnwick {
namespace {

using Ids = std::vector<std::string>;

TEST(FilterAndSortModels, TheServiceListExample) {
  const Ids listed = {
      "qwen-max",
      "text-embedding-3-small",
      "o3-mini",
      "GPT-4o",
      "gpt-4o-mini-tts",
      "claude-sonnet-4",
      "Yi-Large",
      "gpt-4o-mini",
      "whisper-1",
      "deepseek-chat",
      "Claude-3-5-Haiku",
      "llama-3.1-70b",
      "gemini-2.5-flash-image",
      "imagen-3.0-generate",
      "gemini-2.5-pro",
      "mistral-large",
      "chatgpt-4o-latest",
      "openai/gpt-4o",
      "omni-moderation-latest",
      "stable-diffusion-xl",
      "bge-reranker-v2",
      "sora-2",
      "dall-e-3",
      "Kling-v2",
      "veo-3",
  };
  const Ids want = {
      "Claude-3-5-Haiku", "claude-sonnet-4",   "GPT-4o",
      "gpt-4o-mini",      "deepseek-chat",     "gemini-2.5-flash-image",
      "gemini-2.5-pro",   "qwen-max",          "llama-3.1-70b",
      "mistral-large",    "chatgpt-4o-latest", "o3-mini",
      "openai/gpt-4o",    "Yi-Large",
  };
  const Ids before = listed;
  EXPECT_EQ(filterAndSortModels(listed), want);
  EXPECT_EQ(listed, before);
}

TEST(FilterAndSortModels, Ordering) {
  struct Case {
    const char* name;
    Ids in;
    Ids want;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"all dropped", {"whisper-1", "tts-1", "sora"}, {}},
      {"case-only twins keep their order",
       {"gpt-4o", "GPT-4o", "Gpt-4o"},
       {"gpt-4o", "GPT-4o", "Gpt-4o"}},
      {"a prefix alone is its family", {"zeta", "gpt", "claude"}, {"claude", "gpt", "zeta"}},
      {"empty id first among no family",
       {"b-model", "", "a-model", "qwen"},
       {"qwen", "", "a-model", "b-model"}},
      {"family prefixes ignore case",
       {"zz", "DeepSeek-R1", "GEMINI-x", "Mistral-7b"},
       {"DeepSeek-R1", "GEMINI-x", "Mistral-7b", "zz"}},
      {"only the start counts", {"my-claude", "claude-x"}, {"claude-x", "my-claude"}},
      {"byte order of the lower-case form",
       {"gpt-b", "GPT-A", "gpt-4", "gpt_a"},
       {"gpt-4", "GPT-A", "gpt-b", "gpt_a"}},
      // Without Unicode lower-casing, "Ω" (CE A9) would sort before "ω" (CF 89).
      {"non-ASCII capitals are lowered", {"Ωb", "ωa", "Ωa"}, {"ωa", "Ωa", "Ωb"}},
      // U+0130 lowers to a plain "i", so this is a gemini model.
      {"dotted capital I", {"aaa", "GEMİNİ-pro"}, {"GEMİNİ-pro", "aaa"}},
      {"invalid bytes kept", {"qwen-\xFF", "qwen-a"}, {"qwen-a", "qwen-\xFF"}},
  };
  for (const Case& c : cases) EXPECT_EQ(filterAndSortModels(c.in), c.want) << c.name;
}

TEST(NonChatModelRe, WhatItDrops) {
  struct Case {
    std::string id;
    bool dropped;
  };
  const Case cases[] = {
      {"Whisper-1", true},
      {"TEXT-EMBEDDING-3", true},
      {"text-embedding-3-small", true},
      {"gpt-4o-mini-tts", true},
      {"veo-3", true},
      {"xsoray", true},
      {"gpt-4o", false},
      {"deepseek-chat", false},
      {"claude-3-5-sonnet", false},
      {"stable-diffusion-xl", true},
      {"stablediffusion", true},
      {"stable--diffusion", false},
      {"dall-e-3", true},
      {"dalle-3", false},
      {"gemini-nano_banana", true},
      {"gemini-nano-banana", false},
      {"gemini-2.5-flash-image", false},
      {"FLUX.1-dev", true},
      // Each other alternative of the pattern.
      {"midjourney-v6", true},
      {"SDXL-turbo", true},
      {"imagen-3", true},
      {"wanx2.1-t2i", true},
      {"speech-02-hd", true},
      {"video-01", true},
      {"Runway-Gen3", true},
      {"bge-reranker", true},
      {"omni-moderation", true},
      {"", false},
      // Case is ignored by Unicode simple folding: the Kelvin sign is a k,
      // the long s an s.
      {"\u212Aling-v2", true},
      {"\u017Fora-2", true},
      {"ſtable-diffusion", true},
      // "." is one code point, whatever its length in bytes, and only a
      // line break stops it.
      {"stable\u00E9diff", true},
      {"stable\u4E2Ddiff", true},
      {"stable\U0001F600diff", true},
      {"stable\xFF"
       "diff",
       true},
      {"stable\xE4\xB8"
       "diff",
       false},  // two invalid bytes are two characters
      {"stable\rdiff", true},
      {"stable\ndiff", false},
      // No case mapping turns these into the letters of an alternative.
      {"\u0130magen", false},
      {"whi\u015Fper", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nonChatModelRe().matches(c.id), c.dropped) << c.id;
    EXPECT_EQ(filterAndSortModels({c.id}).empty(), c.dropped) << c.id;
  }
  EXPECT_FALSE(nonChatModelReStatus());
}

// The literal shortcut must agree with std::regex alone: the same pattern
// inside a group (which turns the shortcut off) gives the same answers.
TEST(ModelPattern, LiteralShortcutAgreesWithTheRegex) {
  const std::string body(nonChatModelPattern.substr(4));
  auto fast = ModelPattern::compile(nonChatModelPattern);
  auto slow = ModelPattern::compile("(?i)(?:" + body + ")");
  ASSERT_FALSE(fast.err);
  ASSERT_FALSE(slow.err) << slow.err.text();
  const Ids ids = {
      "embed",      "EMBED-x",    "stablexdiff", "stable-diff", "stable--diff", "stable",
      "diff",       "sdxl-turbo", "wanx2",       "runway-gen3", "rerank",       "nano_banana",
      "Moderation", "midjourney", "speech-1",    "video-01",    "kling",        "gpt-4o",
      "o1",         "",           "\u212Aling",  "\u017Fpeech", "ſtablediff",   "stable\u00E9diff",
      "stab1ediff",
  };
  for (const std::string& id : ids) {
    EXPECT_EQ(fast.value.matches(id), slow.value.matches(id)) << id;
  }
}

TEST(ModelPattern, OtherPatterns) {
  struct Case {
    std::string pattern;
    std::string id;
    bool match;
  };
  const Case cases[] = {
      {"(?i)^(gpt|o)[0-9]", "GPT4", true},
      {"(?i)^(gpt|o)[0-9]", "O1", true},
      {"(?i)^(gpt|o)[0-9]", "x-gpt4", false},
      // Escapes keep their case: \W is "not a word character".
      {"(?i)a\\Wb", "A-B", true},
      {"(?i)a\\Wb", "AWB", false},
      {"(?i)[A-C]x", "bX", true},
      // Without (?i) case counts.
      {"Tts", "tts", false},
      {"Tts", "xTtsx", true},
      {"a+b?c", "xaaacx", true},
      {"a+b?c", "xbcx", false},
      {"ab*c", "xacx", true},
      {"x|", "anything", true},
  };
  for (const Case& c : cases) {
    auto p = ModelPattern::compile(c.pattern);
    ASSERT_FALSE(p.err) << c.pattern << ": " << p.err.text();
    EXPECT_EQ(p.value.matches(c.id), c.match) << c.pattern << " on " << c.id;
  }
}

TEST(ModelPattern, AFaultyPatternIsReportedWithItsText) {
  auto p = ModelPattern::compile("(?i)embed|(tts");
  ASSERT_TRUE(p.err);
  EXPECT_EQ(p.err.text().rfind("无法编译非聊天模型的正则表达式 \"(?i)embed|(tts\"：", 0), 0u)
      << p.err.text();
}

}  // namespace
}  // namespace tarnwick
