// How long the wizard waits on a network that never answers and how the
// Terminal wait counts down, measured on the real clock: the address
// resolution and the model list client against loopback listeners that
// accept connections and never answer, and the Terminal step runner with
// the product's 900 s limit, a stand-in "open" that runs the step script in
// the background and a body that takes five seconds. The three run at once,
// each on its own HTTP client. Prints one JSON object per line.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "apiclient.h"
#include "config.h"
#include "homebrew.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "support/raw_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string resolveLine() {
  tarnwick::testing::SilentListener cdn, raw;
  tarnwick::HttpClient client(tarnwick::httpRequestTimeout);
  const std::string fallback = "https://fallback.example";
  auto start = Clock::now();
  std::string base = tarnwick::resolveBaseURL(client, {cdn.url("/api.json"), raw.url("/api.json")},
                                              fallback);
  double took = secondsSince(start);
  char buf[160];
  std::snprintf(buf, sizeof buf, R"({"what":"resolveBaseURL","seconds":%.3f,"fallback":%s})", took,
                base == fallback ? "true" : "false");
  return buf;
}

std::string fetchLine() {
  tarnwick::testing::SilentListener service;
  tarnwick::HttpClient client(tarnwick::httpRequestTimeout);
  auto start = Clock::now();
  tarnwick::ModelsResult r =
      tarnwick::fetchModelsRaw(client, tarnwick::systemClock(), service.url(), "sk-bench-key");
  double took = secondsSince(start);
  char buf[160];
  std::snprintf(buf, sizeof buf, R"({"what":"fetchModelsRaw","seconds":%.3f,"failed":%s})", took,
                r.err && !r.authFail ? "true" : "false");
  return buf;
}

// "open -a Terminal SCRIPT" runs the script in the background. The runner
// reads PATH and TMPDIR, so they are set before any thread starts.
bool prepareTerminal(const std::string& scratch) {
  const std::string bin = scratch + "/bin";
  if (tarnwick::makeDirs(bin, 0755)) return false;
  if (tarnwick::writeFile(bin + "/open", "#!/bin/sh\nnohup /bin/bash \"$3\" >/dev/null 2>&1 &\n",
                          0755)) {
    return false;
  }
  ::setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
  ::setenv("TMPDIR", scratch.c_str(), 1);
  return true;
}

std::string terminalLine() {
  std::vector<long> counts;
  std::vector<double> at;
  const std::regex number(R"(剩 (\d+) 秒)");
  auto start = Clock::now();
  tarnwick::Error err = tarnwick::runInteractiveTerminalScript(
      "sleep 5", tarnwick::homebrewInstallTimeout,
      [&](const std::string& message) {
        at.push_back(secondsSince(start));
        std::smatch m;
        counts.push_back(std::regex_search(message, m, number) ? std::stol(m[1]) : -1);
      },
      tarnwick::systemClock());
  std::string out = R"({"what":"terminal","ok":)" + std::string(err ? "false" : "true") +
                    R"(,"counts":[)";
  for (size_t i = 0; i < counts.size(); ++i) out += (i ? "," : "") + std::to_string(counts[i]);
  out += R"(],"at":[)";
  for (size_t i = 0; i < at.size(); ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%.3f", i ? "," : "", at[i]);
    out += buf;
  }
  return out + "]}";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tarnwick_timeouts SCRATCH_FOLDER\n");
    return 2;
  }
  if (!prepareTerminal(argv[1])) {
    std::fprintf(stderr, "tarnwick_timeouts: cannot prepare %s\n", argv[1]);
    return 1;
  }
  std::string terminal;
  std::thread t([&] { terminal = terminalLine(); });
  std::string resolve, fetch;
  std::thread r([&] { resolve = resolveLine(); });
  std::thread f([&] { fetch = fetchLine(); });
  t.join();
  r.join();
  f.join();
  std::printf("%s\n%s\n%s\n", resolve.c_str(), fetch.c_str(), terminal.c_str());
  return 0;
}
