// A script run the way Terminal runs it: in a new session whose controlling
// terminal is a pseudo-terminal, standard input, output and error on it, and
// a typist who answers prompts as they appear.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/fd.h"

namespace tarnwick::testing {

struct TerminalRun {
  std::string output;  // everything the terminal showed
  int status = -1;     // the script's wait status
};

// Runs `/bin/bash script` with exactly `env` on a new terminal. Each
// (prompt, keys) pair is typed once, when the prompt has appeared in the
// output after the previous pair's; the run is ended (SIGKILL) after
// `bound`.
inline TerminalRun runOnTerminal(const std::string& script, const std::vector<std::string>& env,
                                 std::vector<std::pair<std::string, std::string>> typist,
                                 std::chrono::seconds bound) {
  TerminalRun run;
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY));
  if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return run;
  const std::string slave = ::ptsname(master.get());
  std::vector<std::string> args = {"/bin/bash", script};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopy = env;
  for (auto& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    const int fd = ::open(slave.c_str(), O_RDWR);
    ::ioctl(fd, TIOCSCTTY, 0);  // Linux makes it the controlling terminal on open; macOS here
    ::dup2(fd, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    if (fd > 2) ::close(fd);
    ::close(master.get());
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  size_t next = 0, typedAt = 0;
  bool ended = false;
  while (true) {
    pollfd p{master.get(), POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char buf[4096];
      const ssize_t got = ::read(master.get(), buf, sizeof buf);
      if (got > 0) run.output.append(buf, static_cast<size_t>(got));
      if (got <= 0 && ended) break;  // EIO: nothing holds the terminal any more
    } else if (ended) {
      break;
    }
    if (next < typist.size()) {
      const size_t at = run.output.find(typist[next].first, typedAt);
      if (at != std::string::npos) {
        (void)!::write(master.get(), typist[next].second.data(), typist[next].second.size());
        typedAt = at + typist[next].first.size();
        ++next;
      }
    }
    if (!ended && ::waitpid(pid, &run.status, WNOHANG) == pid) ended = true;
    if (!ended && std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &run.status, 0);
      run.output += "\n[ended after " + std::to_string(bound.count()) + " s]\n";
      break;
    }
  }
  return run;
}

}  // namespace tarnwick::testing
