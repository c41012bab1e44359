/* A program that does nothing but start "zenity" from PATH and wait for it,
 * linked with the wizard's libraries (scripts/bench compares its start-up
 * and memory with the wizard's, to tell the libraries' cost from the
 * wizard's own). */
#include <sys/wait.h>
#include <unistd.h>

int main(void) {
  pid_t pid = fork();
  if (pid == 0) {
    execlp("zenity", "zenity", (char*)0);
    _exit(127);
  }
  int status;
  waitpid(pid, &status, 0);
  return 0;
}
