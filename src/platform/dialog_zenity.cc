#include "platform/dialog_zenity.h"

#include <algorithm>
#include <cctype>

#include "platform/dialog_child.h"
#include "platform/process.h"
#include "platform/utf8.h"

namespace tarnwick {

namespace {

// Zenity reads these to replace its exit codes, which would make a cancel
// look like success.
bool overridesExitCodes(std::string_view entry) {
  return entry.rfind("ZENITY_", 0) == 0 || entry.rfind("DIALOG_", 0) == 0;
}

// Without a UTF-8 locale GLib cannot convert Chinese option texts and
// zenity refuses them.
std::vector<std::string> zenityEnvironment() {
  std::vector<std::string> env;
  for (auto& entry : currentEnvironment()) {
    if (overridesExitCodes(entry) || entry.rfind("LC_ALL=", 0) == 0) continue;
    env.push_back(std::move(entry));
  }
  env.push_back("LC_ALL=C.UTF-8");
  return env;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t i = text.find(from); i != std::string::npos; i = text.find(from, i + to.size())) {
    text.replace(i, from.size(), to);
  }
  return text;
}

// Linux refuses to start a program with an argument longer than
// MAX_ARG_STRLEN, 32 pages of 4 KiB with the terminating NUL.
constexpr size_t kMaxArgumentBytes = 32 * 4096 - 1;

// "--name=" and `text` as `escape` writes it, in one argument. A text too
// long for that is cut on a character boundary, before any escape, and
// ends in "…".
std::string option(std::string_view name, std::string_view text,
                   std::string (*escape)(std::string) = nullptr) {
  auto escaped = [escape](std::string_view part) {
    return escape ? escape(std::string(part)) : std::string(part);
  };
  std::string arg = std::string(name) + escaped(text);
  if (arg.size() <= kMaxArgumentBytes) return arg;
  static constexpr std::string_view kEllipsis = "…";
  arg.resize(name.size());
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    const size_t len = std::max<size_t>(decodeUTF8(text, i, &c), 1);
    const std::string piece = escaped(text.substr(i, len));
    if (arg.size() + piece.size() + kEllipsis.size() > kMaxArgumentBytes) break;
    arg += piece;
    i += len;
  }
  return arg + std::string(kEllipsis);
}

// Entry prompts and button labels: zenity runs g_strcompress on prompts,
// and GTK reads "_" as a mnemonic marker in both.
std::string escapeMnemonic(std::string text) {
  return replaceAll(replaceAll(std::move(text), "\\", "\\\\"), "_", "__");
}
std::string escapeLabel(std::string text) { return replaceAll(std::move(text), "_", "__"); }

// List prompts: g_strcompress, then Pango markup.
std::string escapeMarkup(std::string text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A progress text travels as one "#" line, which zenity 3.44 passes
// through g_strcompress and shows as plain text (no markup): backslashes
// are doubled and line breaks go as the escapes g_strcompress turns back.
std::string progressLine(const std::string& text) {
  std::string escaped = replaceAll(text, "\\", "\\\\");
  escaped = replaceAll(std::move(escaped), "\r", "\\r");
  escaped = replaceAll(std::move(escaped), "\n", "\\n");
  std::replace(escaped.begin(), escaped.end(), '\0', ' ');  // GLib ends lines at NUL too
  return "#" + escaped + "\n";
}

// List cells come one per line on standard input, where GLib ends a line
// at \n, \r\n, \r, NUL and U+2029: each of those inside an item becomes a
// space so that the item stays one row. So does U+2028, which GLib reads
// through but Pango draws as a line break, one row shown as two lines.
std::string oneRow(std::string item) {
  item = replaceAll(std::move(item), "\r\n", " ");
  item = replaceAll(std::move(item), "\xE2\x80\xA9", " ");
  item = replaceAll(std::move(item), "\xE2\x80\xA8", " ");
  std::replace(item.begin(), item.end(), '\n', ' ');
  std::replace(item.begin(), item.end(), '\r', ' ');
  std::replace(item.begin(), item.end(), '\0', ' ');
  return item;
}

const char* iconName(Icon icon) {
  switch (icon) {
    case Icon::error:
      return "dialog-error";
    case Icon::warning:
      return "dialog-warning";
    case Icon::information:
      return "dialog-information";
    case Icon::question:
      return "dialog-question";
    case Icon::none:
      break;
  }
  return nullptr;
}

void addIcon(std::vector<std::string>& args, Icon icon) {
  if (const char* name = iconName(icon)) args.push_back(std::string("--icon-name=") + name);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// GTK's "mapped without a transient parent" notice says nothing about a
// failure; everything else zenity printed is kept.
std::string meaningfulStderr(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    std::string line = text.substr(i, j == std::string::npos ? std::string::npos : j - i);
    if (line.find("without a transient parent") == std::string::npos) out += line + "\n";
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

// The wizard gives entry and list dialogs no button labels; zenity's own
// would be English.
constexpr const char* kOkLabel = "--ok-label=确定";
constexpr const char* kCancelLabel = "--cancel-label=取消";
// zenity sizes a list for about five rows; a real model list has dozens.
// This shows at least twelve (nineteen with the default theme and font).
constexpr const char* kListWidth = "--width=520";
constexpr const char* kListHeight = "--height=520";

class ZenityDialogs : public Dialogs {
 public:
  explicit ZenityDialogs(std::string path) : path_(std::move(path)) {}

  Error question(const QuestionDialog& d) override {
    std::vector<std::string> args{
        "--question",
        option("--title=", d.title),
        option("--text=", d.text),
        "--no-markup",
        "--ok-label=" + escapeLabel(d.okLabel.empty() ? "OK" : d.okLabel),
        "--cancel-label=" + escapeLabel(d.cancelLabel.empty() ? "Cancel" : d.cancelLabel)};
    addIcon(args, d.icon);
    return run(args, "").err;
  }

  Error information(const MessageDialog& d) override { return message("--info", d); }
  Error error(const MessageDialog& d) override { return message("--error", d); }

  Result<std::string> entry(const EntryDialog& d) override {
    std::vector<std::string> args{"--entry", option("--title=", d.title),
                                  option("--text=", d.prompt, escapeMnemonic), kOkLabel,
                                  kCancelLabel};
    if (d.hidden) args.push_back("--hide-text");
    return run(args, "");
  }

  Result<std::string> list(const ListDialog& d) override {
    std::vector<std::string> rows;
    std::string input;
    for (const auto& item : d.items) {
      rows.push_back(oneRow(item));
      input += rows.back() + "\n";
    }
    // No cells among the arguments: zenity reads them from standard input,
    // where an item beginning with "-" cannot pass for an option.
    std::vector<std::string> args{"--list",
                                  option("--title=", d.title),
                                  option("--text=", d.prompt, escapeMarkup),
                                  kOkLabel,
                                  kCancelLabel,
                                  kListWidth,
                                  kListHeight,
                                  "--hide-header",
                                  "--column="};
    auto chosen = run(args, input);
    if (chosen.err || chosen.value.empty()) return chosen;
    // Give back the item as the caller wrote it, not the row as shown.
    auto it = std::find(rows.begin(), rows.end(), chosen.value);
    if (it != rows.end()) chosen.value = d.items[static_cast<size_t>(it - rows.begin())];
    return chosen;
  }

  Result<std::unique_ptr<ProgressDialog>> progress(const std::string& title) override {
    if (path_.empty()) return {nullptr, notFound()};
    Child::Options options;
    options.pipeInput = true;  // stderr goes to /dev/null: nobody reads it while it runs
    // An empty text until the first one arrives: without --text zenity
    // shows its own English "Running...".
    auto started = Child::start({path_,
                                 {"--progress", option("--title=", title), "--text=", "--pulsate",
                                  "--no-cancel", "--auto-close"},
                                 zenityEnvironment()},
                                options);
    if (started.err) return {nullptr, Error::wrap("zenity failed: ", started.err)};
    // End of input closes the window (--auto-close).
    return {std::make_unique<PipedProgress>(std::move(started.value), progressLine), {}};
  }

 private:
  Error message(const char* kind, const MessageDialog& d) {
    // Message dialogs refuse --cancel-label.
    std::vector<std::string> args{
        kind, option("--title=", d.title), option("--text=", d.text), "--no-markup",
        "--ok-label=" + escapeLabel(d.okLabel.empty() ? "OK" : d.okLabel)};
    addIcon(args, d.icon);
    return run(args, "").err;
  }

  static Error notFound() { return Error("zenity not found"); }

  Result<std::string> run(const std::vector<std::string>& args, const std::string& input) {
    if (path_.empty()) return {"", notFound()};
    return zenityAnswer(runDialogProgram({path_, args, zenityEnvironment()}, input));
  }

  std::string path_;
};

}  // namespace

std::unique_ptr<Dialogs> makeZenityDialogs(std::string zenityPath) {
  return std::make_unique<ZenityDialogs>(std::move(zenityPath));
}

Result<std::string> zenityAnswer(DialogRun r) {
  if (r.startErr) return {"", dialogFailure("zenity", r)};
  if (r.exitCode == 0) return {stripOneNewline(std::move(r.output)), {}};
  r.errorOutput = meaningfulStderr(r.errorOutput);
  // Without a display GTK gives up with status 1, the same as Cancel.
  const std::string err = lower(r.errorOutput);
  const bool noDisplay = err.find("cannot open display") != std::string::npos ||
                         err.find("failed to open display") != std::string::npos;
  if (r.exitCode == 1 && !noDisplay) return {"", Error(kDialogCanceled)};
  return {"", dialogFailure("zenity", r)};
}

}  // namespace tarnwick
