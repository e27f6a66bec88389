// held_start: starts a command and holds it stopped before its first
// instruction, runs an action while it is held, then lets it go on.
//
//   held_start ACTION [ARG]... -- CMD [ARG]...
//
// The owner of a file that lends powers (set-user-ID, set-group-ID, file
// capabilities) may change the file after the kernel has lent them and
// before the program has looked at it. This shows that window to a test,
// every time rather than by luck: a stop that is pending when the command's
// execve returns is taken before the command's first instruction.
//
// The command is started with vfork, whose caller resumes only once the
// execve has lent what it lends, and on the same processor as this program
// at the idle priority, so that this program runs first and its stop is
// pending before the command can return to its own code.
//
// Exit status: the command's (128 + N when signal N killed it); 125 when
// the command was not held before it gave up what its file lent (it ran on
// and its result says nothing of the window); 126 when the action failed
// or the command could not be started or held at the idle priority.
#define _GNU_SOURCE
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

enum { kMissed = 125, kFailed = 126 };

// The lines of /proc/PID/status that show what a process holds: its ids
// and capabilities. A process that holds exactly what this one does was
// lent nothing, or has given it up.
static int holdings(const char* pid, char* out, size_t size) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%s/status", pid);
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  char line[256];
  size_t used = 0;
  out[0] = '\0';
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "Uid:", 4) != 0 && strncmp(line, "Gid:", 4) != 0 &&
        strncmp(line, "CapPrm:", 7) != 0 && strncmp(line, "CapEff:", 7) != 0) {
      continue;
    }
    size_t n = strlen(line);
    if (used + n >= size) break;
    memcpy(out + used, line, n + 1);
    used += n;
  }
  fclose(f);
  return 0;
}

static int statusOf(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return kFailed;
}

int main(int argc, char** argv) {
  int sep = 1;
  while (sep < argc && strcmp(argv[sep], "--") != 0) ++sep;
  if (sep == 1 || sep + 1 >= argc) {
    fprintf(stderr, "usage: held_start ACTION [ARG]... -- CMD [ARG]...\n");
    return kFailed;
  }
  argv[sep] = NULL;
  char** action = argv + 1;
  char** cmd = argv + sep + 1;

  cpu_set_t all, one;
  if (sched_getaffinity(0, sizeof all, &all) != 0) {
    perror("held_start: sched_getaffinity");
    return kFailed;
  }
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) {
    perror("held_start: sched_setaffinity");
    return kFailed;
  }
  extern char** environ;
  pid_t child = vfork();
  if (child < 0) {
    perror("held_start: vfork");
    return kFailed;
  }
  if (child == 0) {
    // Without the idle priority the command might run on past what the
    // test means to show before it is stopped, and the test prove nothing.
    struct sched_param idle = {0};
    if (sched_setscheduler(0, SCHED_IDLE, &idle) != 0) _exit(kFailed);
    execve(cmd[0], cmd, environ);
    _exit(127);
  }
  kill(child, SIGSTOP);
  int st;
  if (waitpid(child, &st, WUNTRACED) != child) {
    perror("held_start: waitpid");
    return kFailed;
  }
  if (!WIFSTOPPED(st)) return statusOf(st);

  char pid[32], mine[1024], theirs[1024];
  snprintf(pid, sizeof pid, "%d", (int)child);
  if (holdings("self", mine, sizeof mine) != 0 ||
      holdings(pid, theirs, sizeof theirs) != 0) {
    perror("held_start: /proc");
    kill(child, SIGKILL);
    return kFailed;
  }
  const int missed = strcmp(mine, theirs) == 0;

  int failed = 0;
  if (!missed) {
    pid_t a = fork();
    if (a == 0) {
      execvp(action[0], action);
      _exit(127);
    }
    int ast = 0;
    failed = a < 0 || waitpid(a, &ast, 0) != a || !WIFEXITED(ast) ||
             WEXITSTATUS(ast) != 0;
    if (failed) {
      fprintf(stderr, "held_start: the action failed with status %d\n",
              a < 0 ? -1 : statusOf(ast));
    }
  }
  if (failed) {
    kill(child, SIGKILL);
    waitpid(child, &st, 0);
    return kFailed;
  }
  // The rest of the run may use every processor again; at the idle
  // priority on one busy processor it could take long. The priority stays:
  // an account may not leave SCHED_IDLE.
  sched_setaffinity(child, sizeof all, &all);
  kill(child, SIGCONT);
  if (waitpid(child, &st, 0) != child) {
    perror("held_start: waitpid");
    return kFailed;
  }
  return missed ? kMissed : statusOf(st);
}
