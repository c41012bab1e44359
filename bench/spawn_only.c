/* The physical limit of the wizard's start to its first dialog and back:
 * a static program that does nothing but start "zenity" from PATH and wait
 * for it (scripts/bench runs it side by side with the wizard). */
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

int main(void) {
  char name[] = "zenity";
  char* argv[] = {name, 0};
  pid_t pid;
  if (posix_spawnp(&pid, name, 0, 0, argv, environ) != 0) return 127;
  int status;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return 0;
}
