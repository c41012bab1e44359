#include "mac_probes.h"

#include <signal.h>

#include <nlohmann/json.hpp>

namespace tarnwick {

namespace {

using nlohmann::json;

// Shared by every probe. System Events' processes are read by property
// (name, unixId, frontmost); a window is found by its title among the
// windows of osascript processes other than the probe's own. A process
// whose windows cannot be read is passed over, unless that is for want of
// assistive access (-25211; -1719 is also any bad index, so the text
// decides).
constexpr std::string_view kPrelude = R"JS(ObjC.import("Foundation");
var SE = Application("System Events");
var ME = Number($.NSProcessInfo.processInfo.processIdentifier);
function failure(e) {
  return {number: e && e.errorNumber !== undefined ? Number(e.errorNumber) : 0,
          message: String(e && e.message ? e.message : e)};
}
function frontmost() {
  var f = SE.processes.whose({frontmost: true})();
  return f.length ? {name: f[0].name(), pid: f[0].unixId()} : {name: "", pid: 0};
}
function refused(e) {
  return e && (e.errorNumber === -25211 || /assistive access/.test(String(e.message)));
}
function findWindow(title, names) {
  var procs = SE.processes.whose({name: "osascript"})();
  for (var i = 0; i < procs.length; i++) {
    try {
      var pid = procs[i].unixId();
      if (pid === ME) continue;
      var wins = procs[i].windows();
      for (var j = 0; j < wins.length; j++) {
        var name = wins[j].name();
        if (name === title) return {proc: procs[i], pid: pid, win: wins[j]};
        if (names && names.indexOf(name) < 0 && names.length < 10) names.push(name);
      }
    } catch (e) {
      // A process that is starting or ending has no windows to read yet.
      if (refused(e)) throw e;
    }
  }
  return null;
}
)JS";

// `UI elements enabled` only reflects the switch that OS X 10.9 replaced
// with a list of trusted applications: reading a process's windows is
// the call that needs the trust, so that is the test: the frontmost
// process's windows, or the next process's when a process has none to read.
constexpr std::string_view kAccessProbe = R"JS(function run() {
  var last = null;
  try {
    var procs = SE.processes.whose({frontmost: true})().concat(SE.processes());
    for (var i = 0; i < procs.length && i < 8; i++) {
      try {
        procs[i].windows();
        return JSON.stringify({});
      } catch (e) {
        if (refused(e)) throw e;
        last = e;
      }
    }
  } catch (e) {
    return JSON.stringify({error: failure(e)});
  }
  return JSON.stringify({error: failure(last || new Error("no process to read"))});
}
)JS";

constexpr std::string_view kFrontProbe = R"JS(function run() {
  try {
    var named = SE.processes.whose({name: P.app})();
    if (named.length) {
      named[0].frontmost = true;
      for (var i = 0; i < 20 && frontmost().name !== P.app; i++) delay(0.1);
    }
    var out = {running: named.length > 0, front: frontmost(), typedAt: 0};
    if (P.keys && out.front.name === P.app) {
      out.typedAt = Date.now();  // the keys go no earlier than this
      SE.keystroke(P.keys);
    }
    return JSON.stringify(out);
  } catch (e) {
    return JSON.stringify({error: failure(e)});
  }
}
)JS";

// The dialog's place on screen comes from the window server's list of the
// windows on screen, front to back, each with its owner and layer
// (CGWindowListCopyWindowInfo with kCGWindowListOptionOnScreenOnly, 1, and
// kCGNullWindowID, 0: "Window List Option Constants"), which needs no
// assistive access; the list is a CFArray, which only castRefToObject makes
// an object of. What cannot be read is said, never guessed.
constexpr std::string_view kKeysProbe = R"JS(ObjC.import("CoreGraphics");
function place(pid) {
  var list = ObjC.deepUnwrap(ObjC.castRefToObject($.CGWindowListCopyWindowInfo(1, 0)));
  if (!Array.isArray(list)) throw new Error("the window server gave no list");
  var before = [];
  for (var i = 0; i < list.length; i++) {
    var w = list[i], layer = Number(w.kCGWindowLayer);
    if (Number(w.kCGWindowOwnerPID) === pid) {
      return {layer: layer, above: before.filter(function (b) { return b.layer === layer; })
                                         .map(function (b) { return b.name; })};
    }
    before.push({name: String(w.kCGWindowOwnerName), layer: layer});
  }
  throw new Error("its window is not on screen");
}
function run() {
  var out = {firstLookAt: Date.now(), seenAt: 0, sentAt: 0, pid: 0, front: null,
             fieldFocused: null, layer: null, above: [], placeUnknown: ""};
  try {
    var found = null;
    for (var i = 0; i < P.tries && !(found = findWindow(P.title)); i++) delay(0.1);
    if (!found) return JSON.stringify(out);
    out.seenAt = Date.now();
    out.pid = found.pid;
    delay(P.settleMs / 1000);
    out.front = frontmost();
    try {
      var fields = found.win.entireContents().filter(function (e) { return e.role() === "AXTextField"; });
      if (fields.length) out.fieldFocused = fields[0].focused();
    } catch (e) {
      if (refused(e)) throw e;
    }
    try {
      var p = place(found.pid);
      out.layer = p.layer;
      out.above = p.above;
    } catch (e) {
      out.placeUnknown = String(e && e.message ? e.message : e);
    }
    SE.keystroke(P.keys);
    SE.keyCode(36);
    out.sentAt = Date.now();
  } catch (e) {
    out.error = failure(e);
  }
  return JSON.stringify(out);
}
)JS";

// Polls as fast as System Events answers, with a short pause between.
constexpr std::string_view kWatchProbe = R"JS(function run() {
  var out = {firstLookAt: Date.now(), seenAt: 0, textAt: 0, goneAt: 0, pid: 0,
             frontmost: [], texts: [], others: []};
  try {
    var deadline = out.firstLookAt + P.waitMs, found = null;
    while (!(found = findWindow(P.title, out.others))) {
      if (Date.now() > deadline) return JSON.stringify(out);
      delay(0.05);
    }
    out.seenAt = Date.now();
    out.pid = found.pid;
    for (;;) {
      var f = frontmost(), last = out.frontmost[out.frontmost.length - 1];
      if (!last || last.pid !== f.pid) out.frontmost.push(f);
      try {
        out.texts = found.win.staticTexts.value().map(String);
      } catch (gone) {
        out.goneAt = Date.now();
        break;
      }
      if (!out.textAt && P.text !== null && out.texts.indexOf(P.text) >= 0) out.textAt = Date.now();
      var watched = Date.now() - out.seenAt >= P.watchMs && (P.text === null || out.textAt);
      if (watched && (!P.untilFrontmost || f.pid === out.pid)) break;
      if (Date.now() > deadline) break;
      delay(0.05);
    }
  } catch (e) {
    out.error = failure(e);
  }
  return JSON.stringify(out);
}
)JS";

constexpr std::string_view kPresser = R"JS(function run() {
  var out = {pressed: false, firstLookAt: Date.now(), seenAt: 0};
  try {
    for (var i = 0; i < P.tries; i++) {
      var found = findWindow(P.title);
      if (found) {
        out.seenAt = Date.now();
        found.proc.frontmost = true;
        delay(0.5);
        SE.keyCode(P.key);
        out.pressed = true;
        break;
      }
      delay(0.2);
    }
  } catch (e) {
    out.error = failure(e);
  }
  return JSON.stringify(out);
}
)JS";

// Parameters as ASCII JSON in front of fixed code, as the dialogs do.
std::string probe(const json& params, std::string_view code) {
  std::string script =
      "var P = " + params.dump(-1, ' ', true, json::error_handler_t::replace) + ";\n";
  script += kPrelude;
  script += code;
  return script;
}

std::string watchScript(const WindowWatch& w) {
  return probe({{"title", w.title},
                {"text", w.text ? json(*w.text) : json(nullptr)},
                {"waitMs", w.wait.count()},
                {"watchMs", w.watch.count()},
                {"untilFrontmost", w.untilFrontmost}},
               kWatchProbe);
}

// Runs a probe to its end, for at most `bound`; its JSON.
Result<json> runProbe(Child child, std::chrono::milliseconds bound) {
  if (!child.waitFor(bound)) child.signal(SIGKILL);
  Child::Finished done = child.finish();
  if (done.status) {
    std::string detail = done.errorOutput;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    return {json(),
            Error::wrap("osascript failed: ", done.status, detail.empty() ? "" : ": " + detail)};
  }
  json got = json::parse(done.output, nullptr, false);
  if (!got.is_object()) return {json(), Error("the probe printed \"" + done.output + "\"")};
  return {got, {}};
}

// Starts a probe script; its output and error output are read at the end.
Result<Child> startScript(const std::string& osascript, const std::string& script) {
  Child::Options options;
  options.pipeOutput = true;
  options.pipeError = true;
  return Child::start(jxaCommand(osascript, script), options);
}

Result<json> runScript(const std::string& osascript, const std::string& script,
                       std::chrono::milliseconds bound) {
  auto started = startScript(osascript, script);
  if (started.err) return {json(), started.err};
  return runProbe(std::move(started.value), bound);
}

std::optional<AppleEventError> errorIn(const json& j) {
  if (!j.contains("error")) return std::nullopt;
  return AppleEventError{j["error"].value("number", 0), j["error"].value("message", "")};
}

FrontApp frontApp(const json& j) { return {j.value("name", ""), j.value("pid", 0L)}; }

template <typename Seen>
Result<RunningProbe<Seen>> startProbe(const std::string& osascript, const std::string& script) {
  auto started = startScript(osascript, script);
  if (started.err) return {RunningProbe<Seen>(Child()), started.err};
  return {RunningProbe<Seen>(std::move(started.value)), {}};
}

// What each probe answered.
void read(const json& j, WindowSeen* seen) {
  seen->firstLookAt = j.value("firstLookAt", 0LL);
  seen->seenAt = j.value("seenAt", 0LL);
  seen->textAt = j.value("textAt", 0LL);
  seen->goneAt = j.value("goneAt", 0LL);
  seen->pid = j.value("pid", 0L);
  for (const auto& f : j.value("frontmost", json::array())) seen->frontmost.push_back(frontApp(f));
  for (const auto& t : j.value("texts", json::array())) {
    if (t.is_string()) seen->texts.push_back(t.get<std::string>());
  }
  for (const auto& t : j.value("others", json::array())) {
    if (t.is_string()) seen->others.push_back(t.get<std::string>());
  }
  seen->error = errorIn(j);
}

void read(const json& j, Pressed* p) {
  p->pressed = j.value("pressed", false);
  p->firstLookAt = j.value("firstLookAt", 0LL);
  p->seenAt = j.value("seenAt", 0LL);
  p->error = errorIn(j);
}

void read(const json& j, KeysSent* k) {
  k->firstLookAt = j.value("firstLookAt", 0LL);
  k->seenAt = j.value("seenAt", 0LL);
  k->sentAt = j.value("sentAt", 0LL);
  k->pid = j.value("pid", 0L);
  if (j.contains("front") && j["front"].is_object()) k->front = frontApp(j["front"]);
  if (j.contains("fieldFocused") && j["fieldFocused"].is_boolean()) {
    k->fieldFocused = j["fieldFocused"].get<bool>();
  }
  if (j.contains("layer") && j["layer"].is_number()) k->layer = j["layer"].get<int>();
  for (const auto& a : j.value("above", json::array())) {
    if (a.is_string()) k->above.push_back(a.get<std::string>());
  }
  k->placeUnknown = j.value("placeUnknown", "");
  k->error = errorIn(j);
}

}  // namespace

long long epochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string describe(const AppleEventError& e) {
  return e.number == 0 ? e.message : e.message + " (" + std::to_string(e.number) + ")";
}

Command jxaCommand(const std::string& osascript, const std::string& script) {
  return {osascript, {"-l", "JavaScript", "-e", script}, currentEnvironment()};
}

std::optional<AppleEventError> probeAssistiveAccess(const std::string& osascript) {
  auto got = runScript(osascript, probe(json::object(), kAccessProbe), std::chrono::seconds(30));
  if (got.err) return AppleEventError{0, got.err.text()};
  return errorIn(got.value);
}

Result<FrontAnswer> bringToFront(const std::string& osascript, const std::string& app,
                                 const std::string& keys) {
  auto got = runScript(osascript, probe({{"app", app}, {"keys", keys}}, kFrontProbe),
                       std::chrono::seconds(30));
  if (got.err) return {{}, got.err};
  if (auto e = errorIn(got.value)) return {{}, Error(describe(*e))};
  return {{frontApp(got.value.value("front", json::object())), got.value.value("running", false),
           got.value.value("typedAt", 0LL)},
          {}};
}

bool WindowSeen::wasFrontmost() const {
  for (const auto& f : frontmost) {
    if (f.pid == pid) return true;
  }
  return false;
}

template <typename Seen>
Result<Seen> RunningProbe<Seen>::finish(std::chrono::milliseconds bound) {
  auto got = runProbe(std::move(child_), bound);
  if (got.err) return {{}, got.err};
  Seen seen;
  read(got.value, &seen);
  return {seen, {}};
}
template class RunningProbe<WindowSeen>;
template class RunningProbe<Pressed>;
template class RunningProbe<KeysSent>;

Result<RunningWatch> startWatch(const std::string& osascript, const WindowWatch& w) {
  return startProbe<WindowSeen>(osascript, watchScript(w));
}

std::string presserScript(const std::string& title, int keyCode, int tries) {
  return probe({{"title", title}, {"key", keyCode}, {"tries", tries}}, kPresser);
}

Result<RunningPresser> startPresser(const std::string& osascript, const std::string& title,
                                    int keyCode, int tries) {
  return startProbe<Pressed>(osascript, presserScript(title, keyCode, tries));
}

std::string keysScript(const std::string& title, const std::string& keys, int tries,
                       std::chrono::milliseconds settle) {
  return probe({{"title", title}, {"keys", keys}, {"tries", tries}, {"settleMs", settle.count()}},
               kKeysProbe);
}

Result<RunningKeys> startKeys(const std::string& osascript, const std::string& title,
                              const std::string& keys, int tries,
                              std::chrono::milliseconds settle) {
  return startProbe<KeysSent>(osascript, keysScript(title, keys, tries, settle));
}

std::vector<std::pair<std::string, std::string>> probeScripts() {
  return {{"probe-access.js", probe(json::object(), kAccessProbe)},
          {"probe-front.js", probe({{"app", "Terminal"}}, kFrontProbe)},
          {"probe-watch.js", watchScript({"Tarnwick 自检", "自检", {}, {}, true})},
          {"probe-presser.js", presserScript("Tarnwick 自检", 53, 150)},
          {"probe-keys.js", keysScript("Tarnwick 自检", "sk-1", 100, std::chrono::milliseconds(500))}};
}

}  // namespace tarnwick
