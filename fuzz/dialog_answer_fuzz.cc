// Reading a dialog program's answer: how a finished zenity run (status,
// output, error output) reads as an answer, a cancel or a failure, and the
// index that the macOS list script's answer names. Checked against a
// straightforward reading of what each one documents.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "json_oracle.h"
#include "platform/dialog_osascript.h"
#include "platform/dialog_zenity.h"

namespace {

bool mentionsNoDisplay(const std::string& errorOutput) {
  // GTK's "without a transient parent" lines are dropped first.
  std::string kept;
  size_t from = 0;
  while (from <= errorOutput.size()) {
    size_t end = errorOutput.find('\n', from);
    if (end == std::string::npos) end = errorOutput.size();
    const std::string line = errorOutput.substr(from, end - from);
    if (line.find("without a transient parent") == std::string::npos) kept += line + "\n";
    from = end + 1;
  }
  std::transform(kept.begin(), kept.end(), kept.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return kept.find("cannot open display") != std::string::npos ||
         kept.find("failed to open display") != std::string::npos;
}

void checkZenity(FuzzedDataProvider& in) {
  tarnwick::DialogRun run;
  run.exitCode = in.ConsumeIntegralInRange<int>(-1, 4);
  if (run.exitCode == -1) {
    run.status = tarnwick::Error("signal: killed");
  } else if (run.exitCode != 0) {
    run.status = tarnwick::Error("exit status " + std::to_string(run.exitCode));
  }
  run.output = in.ConsumeRandomLengthString();
  run.errorOutput = in.ConsumeRandomLengthString();
  const tarnwick::DialogRun given = run;
  const auto answer = tarnwick::zenityAnswer(std::move(run));
  if (given.exitCode == 0) {
    FUZZ_CHECK(!answer.err);
    std::string expected = given.output;
    if (!expected.empty() && expected.back() == '\n') expected.pop_back();
    FUZZ_CHECK(answer.value == expected);
    return;
  }
  FUZZ_CHECK(answer.err && answer.value.empty());
  const std::string& text = answer.err.text();
  const bool cancel = given.exitCode == 1 && !mentionsNoDisplay(given.errorOutput);
  FUZZ_CHECK((text == tarnwick::kDialogCanceled) == cancel);
  if (!cancel) {
    FUZZ_CHECK(text.rfind("zenity failed: ", 0) == 0);
    FUZZ_CHECK(text.size() <= given.errorOutput.size() + 64);
  }
}

void checkOsascriptList(FuzzedDataProvider& in) {
  const size_t count = in.ConsumeIntegralInRange<size_t>(0, 20000);
  const std::string answer = in.ConsumeRemainingBytesAsString();
  const auto index = tarnwick::osascriptListChoice(answer, count);
  // Digits alone, as String(n) prints an index, and below the count.
  bool digits = !answer.empty();
  unsigned long long value = 0;
  bool huge = false;
  for (char c : answer) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    if (value > (SIZE_MAX - 9) / 10) huge = true;
    if (!huge) value = value * 10 + static_cast<unsigned>(c - '0');
  }
  const bool expected = digits && !huge && value < count;
  FUZZ_CHECK(index.has_value() == expected);
  if (index) FUZZ_CHECK(*index == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    checkZenity(in);
  } else {
    checkOsascriptList(in);
  }
  return 0;
}
