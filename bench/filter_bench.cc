// filterAndSortModels on model lists of growing length: a service's real
// list (a few hundred ids) and far longer ones, to show the order stays
// O(n log n) and the pattern is cheap per id.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "apiclient.h"

namespace {

// A deterministic mix of chat and non-chat ids, families and strangers,
// mixed case and a few non-ASCII ones.
std::vector<std::string> makeIds(size_t n) {
  static const char* const kStems[] = {
      "gpt-4o",           "Claude-sonnet", "deepseek-chat",
      "gemini-2.5-pro",   "qwen-max",      "llama-3.1",
      "mistral-large",    "o3-mini",       "Yi-Large",
      "text-embedding-3", "whisper",       "stable-diffusion",
      "dall-e",           "Kling-v2",      "chatgpt-4o",
      "GLM-4-Ωmega",      "sora",          "veo",
      "moonshot-v1",      "openai/gpt-4o",
  };
  std::vector<std::string> ids;
  ids.reserve(n);
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    ids.push_back(std::string(kStems[(x >> 8) % std::size(kStems)]) + "-" +
                  std::to_string((x >> 4) % 100000));
  }
  return ids;
}

void BM_FilterAndSortModels(benchmark::State& state) {
  const std::vector<std::string> ids = makeIds(static_cast<size_t>(state.range(0)));
  tarnwick::nonChatModelRe();  // compiled once at start-up in the product too
  for (auto _ : state) {
    benchmark::DoNotOptimize(tarnwick::filterAndSortModels(ids));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FilterAndSortModels)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
