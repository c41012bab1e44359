// Test doubles shared by the unit tests: a scripted dialog fake that
// answers from a queue and records every dialog it was asked to show, a
// manual clock, and a scoped temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/dialog.h"

namespace tarnwick::testing {

// One dialog as shown. For progress dialogs, kind is "progress" (text is
// the title), "progress-text" (a text set) or "progress-close".
struct DialogRecord {
  std::string kind;  // question, information, error, entry, list, progress...
  std::string title;
  std::string text;
  std::string okLabel;
  std::string cancelLabel;
  Icon icon = Icon::none;
  std::vector<std::string> items;
  bool hidden = false;
};

struct DialogAnswer {
  Error err;         // none: accepted / confirmed
  std::string text;  // entry text or chosen list item
};

inline DialogAnswer accept() { return {}; }
inline DialogAnswer cancel() { return {Error(kDialogCanceled), ""}; }
inline DialogAnswer answer(std::string text) { return {Error(), std::move(text)}; }

// Questions, entries and lists take the next answer from the queue (a test
// failure when it is empty); information and error dialogs take none.
class ScriptedDialogs : public Dialogs {
 public:
  std::deque<DialogAnswer> answers;
  std::vector<DialogRecord> shown;
  bool progressFails = false;

  ScriptedDialogs() = default;
  explicit ScriptedDialogs(std::vector<DialogAnswer> script) : answers(script.begin(), script.end()) {}

  Error question(const QuestionDialog& d) override {
    shown.push_back({"question", d.title, d.text, d.okLabel, d.cancelLabel, d.icon, {}, false});
    return next().err;
  }
  Error information(const MessageDialog& d) override {
    shown.push_back({"information", d.title, d.text, d.okLabel, "", d.icon, {}, false});
    return {};
  }
  Error error(const MessageDialog& d) override {
    shown.push_back({"error", d.title, d.text, d.okLabel, "", d.icon, {}, false});
    return {};
  }
  Result<std::string> entry(const EntryDialog& d) override {
    shown.push_back({"entry", d.title, d.prompt, "", "", Icon::none, {}, d.hidden});
    DialogAnswer a = next();
    return {a.err ? "" : a.text, a.err};
  }
  Result<std::string> list(const ListDialog& d) override {
    shown.push_back({"list", d.title, d.prompt, "", "", Icon::none, d.items, false});
    DialogAnswer a = next();
    return {a.err ? "" : a.text, a.err};
  }
  Result<std::unique_ptr<ProgressDialog>> progress(const std::string& title) override {
    shown.push_back({"progress", title, "", "", "", Icon::none, {}, false});
    if (progressFails) return {nullptr, Error("progress dialog unavailable")};
    return {std::make_unique<Progress>(this), Error()};
  }

  // The kinds of all dialogs shown, in order.
  std::vector<std::string> kinds() const {
    std::vector<std::string> k;
    for (const auto& r : shown) k.push_back(r.kind);
    return k;
  }

 private:
  class Progress : public ProgressDialog {
   public:
    explicit Progress(ScriptedDialogs* owner) : owner_(owner) {}
    ~Progress() override { close(); }
    void setText(const std::string& text) override {
      EXPECT_FALSE(closed_) << "text set on a closed progress dialog";
      owner_->shown.push_back({"progress-text", "", text, "", "", Icon::none, {}, false});
    }
    void close() override {
      if (closed_) return;
      closed_ = true;
      owner_->shown.push_back({"progress-close", "", "", "", "", Icon::none, {}, false});
    }

   private:
    ScriptedDialogs* owner_;
    bool closed_ = false;
  };

  DialogAnswer next() {
    if (answers.empty()) {
      ADD_FAILURE() << "dialog shown with no scripted answer left: " << shown.back().kind << " "
                    << shown.back().text;
      return cancel();
    }
    DialogAnswer a = answers.front();
    answers.pop_front();
    return a;
  }
};

// A clock that only moves when slept on or advanced.
class ManualClock : public Clock {
 public:
  time_point current{};
  std::vector<std::chrono::nanoseconds> sleeps;
  time_point now() override { return current; }
  void sleepFor(std::chrono::nanoseconds d) override {
    sleeps.push_back(d);
    current += d;
  }
};

// A fresh folder under the system's temporary folder, removed at the end.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Sets an environment variable for the scope, restoring it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // value nullptr: unset
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_;
  std::string old_;
};

// Runs the rest of the scope in `dir`, and comes back.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir);
  ~ScopedChdir();
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::string old_;
};

// Whole-file helpers for assertions.
std::string readFile(const std::string& path);
std::string golden(const std::string& name);  // a file of tests/data
std::vector<std::string> listDir(const std::string& dir);  // names, sorted; {} if unreadable
void writeExecutable(const std::string& path, const std::string& content);
unsigned fileMode(const std::string& path);  // permission bits

// Whether the test runs as root. Where it does not, the test's name is
// added to the file $TARNWICK_ROOT_TESTS names (if set), so that
// scripts/test, which runs the unit tests as an ordinary user, runs what
// root alone can set up a second time as root.
bool runsAsRoot();

// Another account on a shared Mac. Only root can give it a file or folder:
// giveToAnotherAccount answers false (changes nothing, and prints that the
// case is skipped) for anyone else, and the test skips that case.
constexpr unsigned kAnotherAccount = 12345;
bool giveToAnotherAccount(const std::string& path);
// Runs `attack` in a child process as that account, as it could act on a
// shared Mac, and answers whether `attack` answered true. Only root can
// become another account: a test calls it only where runsAsRoot().
bool asAnotherAccount(const std::function<bool()>& attack);
// The same without waiting: the child's pid, whose exit status is 0 when
// `attack` answered true (waitpid).
pid_t startAsAnotherAccount(const std::function<bool()>& attack);
// Makes the file or folder `path` immutable for the scope: nobody can
// remove, rename or change it, nor add to or take from a folder. On a Mac
// its owner may do this (chflags uchg); here only root may (the flag that
// chattr +i sets, which needs a file system that has it: ext4 has, tmpfs
// may not). ok() says whether it was set; the flag is cleared at the end
// wherever the file has been moved to meanwhile.
class ScopedImmutable {
 public:
  explicit ScopedImmutable(const std::string& path);
  ~ScopedImmutable();
  ScopedImmutable(const ScopedImmutable&) = delete;
  ScopedImmutable& operator=(const ScopedImmutable&) = delete;
  bool ok() const { return set_; }

 private:
  int fd_ = -1;
  bool set_ = false;
};

// The error a writer gives for a folder of that account (or `uid`) on its way.
std::string othersFolderError(const std::string& folder, unsigned uid = kAnotherAccount);
// The error a writer gives for a symbolic link on its way.
std::string linkOnTheWayError(const std::string& link);

}  // namespace tarnwick::testing
