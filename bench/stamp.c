/* A stand-in for the benchmarks, linked statically so that its own start
 * costs next to nothing. What it does depends on the name it is called by
 * (N, in folder D):
 *
 * - When D/.real/N exists, it runs that program with the same arguments and
 *   waits for it, then appends one line to $BENCH_LOG:
 *     N start=<ns> end=<ns> pid=<pid> ppid=<ppid> child=<pid>
 *       hwm0=<kB> hwm1=<kB> anon=<kB> file=<kB>
 *   with times on CLOCK_MONOTONIC (the clock Python's time.monotonic_ns
 *   reads), and the parent's VmHWM when it started and when the program
 *   ended, and the parent's RssAnon and RssFile at the end. The wizard is
 *   the parent of the stand-ins it starts, so these are its figures.
 *   It exits with the program's status.
 * - Otherwise it appends "N start=<ns> hwm0=<kB>" (the parent's VmHWM) to
 *   $BENCH_LOG and exits with status 1, which a question dialog reads as
 *   "cancelled".
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long nowNs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* A "Name:   123 kB" field of /proc/PID/status, in kB; -1 when absent. */
static long statusField(pid_t pid, const char* name) {
  char path[64], buf[4096];
  snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  size_t len = strlen(name);
  for (char* line = buf; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : NULL) {
    if (strncmp(line, name, len) == 0 && line[len] == ':') return strtol(line + len + 1, NULL, 10);
  }
  return -1;
}

static void logLine(const char* line) {
  const char* path = getenv("BENCH_LOG");
  if (!path) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  /* One write: lines of concurrent stand-ins never interleave. */
  if (write(fd, line, strlen(line)) < 0) {
  }
  close(fd);
}

int main(int argc, char** argv) {
  (void)argc;
  long long start = nowNs();
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 2;
  self[n] = 0;
  char* slash = strrchr(self, '/');
  const char* name = slash + 1;
  char real[PATH_MAX + 16];
  snprintf(real, sizeof real, "%.*s/.real/%s", (int)(slash - self), self, name);

  char line[512];
  if (access(real, X_OK) != 0) {
    snprintf(line, sizeof line, "%s start=%lld hwm0=%ld\n", name, start,
             statusField(getppid(), "VmHWM"));
    logLine(line);
    return 1;
  }

  pid_t parent = getppid();
  long hwm0 = statusField(parent, "VmHWM");
  pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    argv[0] = real;
    execv(real, argv);
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  long long end = nowNs();
  long hwm1 = statusField(parent, "VmHWM");
  long anon = statusField(parent, "RssAnon");
  long file = statusField(parent, "RssFile");
  snprintf(line, sizeof line,
           "%s start=%lld end=%lld pid=%d ppid=%d child=%d hwm0=%ld hwm1=%ld anon=%ld file=%ld\n",
           name, start, end, (int)getpid(), (int)parent, (int)child, hwm0, hwm1, anon, file);
  logLine(line);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
