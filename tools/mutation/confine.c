// confine: run a command where nothing it does to the file systems lasts,
// except in the directories named with --rw.
//
//   confine [--rw DIR]... [--limit SECONDS] [--] CMD [ARG]...
//   confine --self-test
//
// A mutant of this project's code, run as root, makes directories and
// changes owners wherever its fault points: "/" itself, /root, /home. So
// every mutated binary runs here: in a private mount and process namespace,
// with the root file system behind an overlay whose upper layer is a tmpfs
// that vanishes with the namespace, a fresh /tmp, a /dev holding only the
// few devices the tests use, /sys and /proc/sys read-only, and the overlay
// made the namespace's root (pivot_root), so that the machine's root is
// detached from the namespace, not merely out of sight.
//
// Mounts below "/" are not part of the overlay's lower layer; the ones that
// hold a directory the command needs (the working directory, this program's
// own, $MULL_DIR, /usr, /etc, /var, /opt, /root, /home) are bound in
// read-only, and so is such a directory itself where it lies under /tmp.
// The command runs in the current directory.
//
// Exit status: the command's (128 + N when signal N killed it); 125 when
// the confinement could not be made, and then the command did not run; 124
// when the command outlasted --limit and everything in the namespace was
// killed. Where $CONFINE_LOG names a file, a line "no confinement" or
// "time limit" is added to it in those two cases too: a runner may drop
// what a run writes last, and then only the file tells why it failed.
//
// --self-test checks that the confinement holds: inside, it chowns "/" and
// /dev, makes files in "/", /tmp, /dev and the current directory and
// directories in /root and /home, and tries to change the times of
// /dev/full, then checks from outside that none of it happened here. If any
// of it did, it puts back what it can and fails.
//
// It guards the machine against accidents, what a mutant of this project's
// code and its tests do, not against a command that sets out to escape: the
// command keeps root's capabilities, so it could remount a bound directory
// writable, or mount a disk of the machine; it never does. It has its own
// host name, IPC objects and network (loopback only), a /dev and /tmp that
// hold no device but the few bound in read-only, /proc's writable parts
// (sys, irq, bus, fs, sysrq-trigger) read-only, and no descriptor but
// standard input, output and error from whoever started it.
//
// A program rather than a script: a test run of the unit tests takes half a
// second, and a shell that starts forty mount and findmnt processes spends
// more than that on the confinement alone.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

enum { kTimeLimit = 124, kNoConfinement = 125 };

#define kNotMade "confine: the confinement could not be made"
#define kMaxPaths 64

static void logLine(const char* line);

// Set in the process outside while it makes the confinement, whose own
// failures are then logged as the confinement's.
static bool outside = false;

static void die(const char* fmt, ...) {
  if (outside) logLine("no confinement\n");
  va_list ap;
  va_start(ap, fmt);
  fputs("confine: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  _exit(kNoConfinement);
}

// --- Paths -----------------------------------------------------------------

static bool under(const char* path, const char* dir) {
  if (strcmp(dir, "/") == 0) return true;
  const size_t n = strlen(dir);
  return strncmp(path, dir, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

static void mkdirs(const char* path, mode_t mode) {
  char buf[PATH_MAX];
  if (snprintf(buf, sizeof buf, "%s", path) >= (int)sizeof buf) {
    die("path too long: %s", path);
  }
  for (char* p = buf + 1;; ++p) {
    if (*p == '/' || *p == '\0') {
      const char saved = *p;
      *p = '\0';
      if (mkdir(buf, mode) != 0 && errno != EEXIST) {
        die("mkdir %s: %s", buf, strerror(errno));
      }
      *p = saved;
      if (saved == '\0') return;
    }
  }
}

static void join(char* out, const char* root, const char* path) {
  if (snprintf(out, PATH_MAX, "%s%s", root, path) >= PATH_MAX) {
    die("path too long: %s%s", root, path);
  }
}

// Decodes the kernel's octal escapes (\040 for a blank) of a mountinfo field
// in place.
static void unescape(char* s) {
  char* out = s;
  for (char* in = s; *in;) {
    if (in[0] == '\\' && in[1] >= '0' && in[1] <= '7' && in[2] >= '0' &&
        in[2] <= '7' && in[3] >= '0' && in[3] <= '7') {
      *out++ = (char)((in[1] - '0') * 64 + (in[2] - '0') * 8 + (in[3] - '0'));
      in += 4;
    } else {
      *out++ = *in++;
    }
  }
  *out = '\0';
}

// The mount point that holds path: the longest one of the mount table that
// path lies under.
static void mountOf(const char* path, char* out) {
  FILE* f = fopen("/proc/self/mountinfo", "re");
  if (!f) die("open /proc/self/mountinfo: %s", strerror(errno));
  strcpy(out, "/");
  size_t best = 0;
  char* line = NULL;
  size_t cap = 0;
  while (getline(&line, &cap, f) > 0) {
    // Field 5 is the mount point.
    char* field = line;
    for (int i = 0; i < 4 && field; ++i) {
      field = strchr(field, ' ');
      if (field) ++field;
    }
    if (!field) continue;
    char* end = strchr(field, ' ');
    if (!end) continue;
    *end = '\0';
    unescape(field);
    const size_t n = strlen(field);
    if (n >= best && under(path, field) && n < PATH_MAX) {
      strcpy(out, field);
      best = n;
    }
  }
  free(line);
  fclose(f);
}

// --- Mounts ----------------------------------------------------------------

static void doMount(const char* src, const char* target, const char* type,
                    unsigned long flags, const char* data) {
  if (mount(src, target, type, flags, data) != 0) {
    die("mount %s on %s: %s", src ? src : "(none)", target, strerror(errno));
  }
}

// A bind mount of src at target, read-only unless writable, keeping the
// source's nosuid, nodev and noexec; a writable one gets nodev.
static void bind(const char* src, const char* target, bool writable) {
  doMount(src, target, NULL, MS_BIND, NULL);
  struct statvfs sv;
  if (statvfs(src, &sv) != 0) die("statvfs %s: %s", src, strerror(errno));
  unsigned long flags =
      MS_BIND | MS_REMOUNT | (writable ? MS_NODEV : MS_RDONLY);
  if (sv.f_flag & ST_NOSUID) flags |= MS_NOSUID;
  if (sv.f_flag & ST_NODEV) flags |= MS_NODEV;
  if (sv.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
  doMount(NULL, target, NULL, flags, NULL);
}

static void symlinkOrDie(const char* text, const char* path) {
  if (symlink(text, path) != 0) {
    die("symlink %s: %s", path, strerror(errno));
  }
}

struct Plan {
  char cwd[PATH_MAX];
  const char* needed[kMaxPaths];  // resolved, read-only
  int nNeeded;
  const char* rw[kMaxPaths];  // resolved, writable
  int nRw;
};

static void addPath(const char** list, int* n, const char* path) {
  if (*n == kMaxPaths) die("too many directories");
  char* real = realpath(path, NULL);
  if (!real) {
    if (errno == ENOENT) return;
    die("%s: %s", path, strerror(errno));
  }
  list[(*n)++] = real;
}

// The trees made afresh inside, and so hidden: what the command needs from
// below them is bound in on its own.
static const char* const kFresh[] = {"/tmp", "/dev", "/proc", "/sys"};

static bool inFresh(const char* path) {
  for (size_t i = 0; i < sizeof kFresh / sizeof *kFresh; ++i) {
    if (under(path, kFresh[i])) return true;
  }
  return false;
}

// Where the layers go while the confinement is built: a directory that
// holds nothing the command needs, since a tmpfs covers it until the root
// is switched.
static const char* stagingDir(const struct Plan* plan) {
  static const char* const kCandidates[] = {"/tmp", "/mnt", "/run", "/media",
                                            "/srv"};
  for (size_t i = 0; i < sizeof kCandidates / sizeof *kCandidates; ++i) {
    const char* c = kCandidates[i];
    struct stat st;
    if (stat(c, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    bool holds = under(plan->cwd, c);
    for (int j = 0; j < plan->nNeeded && !holds; ++j) {
      holds = under(plan->needed[j], c);
    }
    for (int j = 0; j < plan->nRw && !holds; ++j) holds = under(plan->rw[j], c);
    if (!holds) return c;
  }
  die("no directory to build the confinement in");
  return NULL;
}

// Binds in what the command needs that the overlay does not show: a
// directory on a mount of its own, by that mount; one under a tree made
// afresh, by itself.
static void bindNeeded(const char* root, const char* path, bool writable,
                       char seen[][PATH_MAX], int* nSeen) {
  char src[PATH_MAX], target[PATH_MAX];
  if (writable || under(path, "/tmp")) {
    strcpy(src, path);
  } else {
    mountOf(path, src);
    if (strcmp(src, "/") == 0 || inFresh(src)) return;
  }
  // A mount that several needed directories share is bound once; a
  // writable directory is bound on its own, over whatever shows it.
  if (!writable) {
    for (int i = 0; i < *nSeen; ++i) {
      if (strcmp(seen[i], src) == 0) return;
    }
    if (*nSeen == kMaxPaths) die("too many directories");
    strcpy(seen[(*nSeen)++], src);
  }
  join(target, root, src);
  mkdirs(target, 0755);
  bind(src, target, writable);
}

// Builds the confinement in this process's new mount namespace and makes it
// the root. Process 1 of the new process namespace runs this, so that the
// proc file system mounted here shows that namespace.
static void build(const struct Plan* plan) {
  if (unshare(CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET) != 0) {
    die("unshare: %s", strerror(errno));
  }
  doMount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL);

  const char* s = stagingDir(plan);
  char upper[PATH_MAX], work[PATH_MAX], root[PATH_MAX], opts[3 * PATH_MAX];
  doMount("confine", s, "tmpfs", 0, "mode=0700");
  join(upper, s, "/upper");
  join(work, s, "/work");
  join(root, s, "/root");
  mkdirs(upper, 0755);
  mkdirs(work, 0755);
  mkdirs(root, 0755);
  snprintf(opts, sizeof opts, "lowerdir=/,upperdir=%s,workdir=%s", upper, work);
  // No device node made in the overlay or /tmp can be used.
  doMount("overlay", root, "overlay", MS_NODEV, opts);

  char p[PATH_MAX];
  join(p, root, "/proc");
  mkdirs(p, 0555);
  doMount("proc", p, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, NULL);
  static const char* const kProcReadOnly[] = {"/sys", "/irq", "/bus", "/fs",
                                              "/sysrq-trigger"};
  for (size_t i = 0; i < sizeof kProcReadOnly / sizeof *kProcReadOnly; ++i) {
    char host[PATH_MAX];
    join(host, "/proc", kProcReadOnly[i]);
    if (access(host, F_OK) != 0) continue;
    join(p, root, host);
    bind(p, p, false);
  }
  join(p, root, "/sys");
  mkdirs(p, 0555);
  bind("/sys", p, false);
  join(p, root, "/tmp");
  mkdirs(p, 01777);
  doMount("tmp", p, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");

  // A /dev of its own: the nodes are the machine's, but a chown or a mkdir
  // of /dev itself stays here.
  join(p, root, "/dev");
  mkdirs(p, 0755);
  doMount("dev", p, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755");
  static const char* const kDevices[] = {"null",    "zero", "full", "random",
                                         "urandom", "tty",  "fuse"};
  for (size_t i = 0; i < sizeof kDevices / sizeof *kDevices; ++i) {
    char host[PATH_MAX];
    struct stat st;
    snprintf(host, sizeof host, "/dev/%s", kDevices[i]);
    if (stat(host, &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    join(p, root, host);
    const int fd = open(p, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) die("create %s: %s", p, strerror(errno));
    close(fd);
    bind(host, p, false);
  }
  join(p, root, "/dev/pts");
  mkdirs(p, 0755);
  join(p, root, "/dev/shm");
  mkdirs(p, 01777);
  doMount("shm", p, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=1777");
  static const char* const kLinks[][2] = {{"/proc/self/fd", "/dev/fd"},
                                          {"/proc/self/fd/0", "/dev/stdin"},
                                          {"/proc/self/fd/1", "/dev/stdout"},
                                          {"/proc/self/fd/2", "/dev/stderr"}};
  for (size_t i = 0; i < sizeof kLinks / sizeof *kLinks; ++i) {
    join(p, root, kLinks[i][1]);
    symlinkOrDie(kLinks[i][0], p);
  }

  static char seen[kMaxPaths][PATH_MAX];
  int nSeen = 0;
  // Below /tmp, only what lies under it: the fresh /tmp stays fresh.
  for (int i = 0; i < plan->nNeeded; ++i) {
    const char* n = plan->needed[i];
    if (!inFresh(n) || (under(n, "/tmp") && strcmp(n, "/tmp") != 0)) {
      bindNeeded(root, plan->needed[i], false, seen, &nSeen);
    }
  }
  for (int i = 0; i < plan->nRw; ++i) {
    bindNeeded(root, plan->rw[i], true, seen, &nSeen);
  }

  if (chdir(root) != 0) die("chdir %s: %s", root, strerror(errno));
  if (syscall(SYS_pivot_root, ".", ".") != 0) {
    die("pivot_root: %s", strerror(errno));
  }
  if (umount2(".", MNT_DETACH) != 0) die("umount: %s", strerror(errno));
  if (chdir(plan->cwd) != 0) {
    die("%s is not to be seen inside: %s", plan->cwd, strerror(errno));
  }
}

// --- Processes -------------------------------------------------------------

// The process to kill or pass a signal on to, while it has not been reaped:
// a signal handler never sees a pid that may have been reused.
static volatile pid_t child = 0;
static volatile sig_atomic_t timedOut = 0;

static void onAlarm(int sig) {
  (void)sig;
  timedOut = 1;
  if (child > 0) kill(child, SIGKILL);
}

// Outside: whatever stops this process stops everything inside.
static void onStop(int sig) {
  (void)sig;
  if (child > 0) kill(child, SIGKILL);
}

// Inside, as process 1, which ignores every signal it has no handler for:
// passed on to the command.
static void onForward(int sig) {
  if (child > 0) kill(child, sig);
}

static void handle(int sig, void (*fn)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, NULL);
}

// The signals whose handlers act on `child`, blocked while it changes.
static void blockSignals(int how) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGALRM);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigprocmask(how, &set, NULL);
}

// Waits until pid has ended, leaves it unreaped (so that its pid cannot be
// reused) while `child` is cleared, then reaps it.
static int waitChild(pid_t pid) {
  siginfo_t info;
  for (;;) {
    memset(&info, 0, sizeof info);
    if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT) == 0) break;
    if (errno != EINTR) return -1;
  }
  blockSignals(SIG_BLOCK);
  child = 0;
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

static int exitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kNoConfinement;
}

// Process 1 of the new process namespace: builds the confinement, says so
// on `ready`, runs the command and ends with it, and with it everything the
// command left running.
static void inside(const struct Plan* plan, char** cmd, int ready, int alive) {
  // Dies with the process outside, which a runner may kill with SIGKILL at
  // its time limit; if that happened already, the pipe says so.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) die("prctl: %s", strerror(errno));
  struct pollfd pfd = {alive, POLLIN, 0};
  if (poll(&pfd, 1, 0) != 0) _exit(kNoConfinement);

  build(plan);

  handle(SIGTERM, onForward);
  handle(SIGINT, onForward);
  handle(SIGHUP, onForward);
  const pid_t pid = fork();
  if (pid < 0) die("fork: %s", strerror(errno));
  if (pid == 0) {
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    blockSignals(SIG_UNBLOCK);
    // Nothing of whoever started this but standard input, output and
    // error.
    if (close_range(3, ~0U, 0) != 0) die("close_range: %s", strerror(errno));
    execvp(cmd[0], cmd);
    fprintf(stderr, "confine: %s: %s\n", cmd[0], strerror(errno));
    _exit(errno == ENOENT ? 127 : 126);
  }
  child = pid;
  blockSignals(SIG_UNBLOCK);
  if (write(ready, "r", 1) != 1) _exit(kNoConfinement);
  close(ready);
  // Process 1 reaps whatever ends in the namespace, and ends with the
  // command.
  for (;;) {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      _exit(kNoConfinement);
    }
    if (info.si_pid == pid) {
      const int status = waitChild(pid);
      _exit(status < 0 ? kNoConfinement : exitCode(status));
    }
    waitpid(info.si_pid, NULL, 0);
  }
}

// Adds a line to $CONFINE_LOG, if it is set.
static void logLine(const char* line) {
  const char* path = getenv("CONFINE_LOG");
  if (!path || !*path) return;
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, line, strlen(line)) < 0) {
    fprintf(stderr, "confine: %s: %s\n", path, strerror(errno));
  }
  if (fd >= 0) close(fd);
}

static int confine(const struct Plan* plan, char** cmd, unsigned limit) {
  outside = true;
  if (geteuid() != 0) {
    die("needs root (a private mount namespace, mounts and pivot_root); "
        "refusing to run unconfined");
  }
  int ready[2], alive[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(alive, O_CLOEXEC) != 0) {
    die("pipe: %s", strerror(errno));
  }
  // This process ends when whoever started it ends, and so does everything
  // inside (a sweep that is stopped stops its runner's runs).
  const pid_t parent = getppid();
  blockSignals(SIG_BLOCK);
  handle(SIGALRM, onAlarm);
  handle(SIGTERM, onStop);
  handle(SIGINT, onStop);
  handle(SIGHUP, onStop);
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) die("prctl: %s", strerror(errno));
  if (getppid() != parent) die("started by a process that has ended");
  if (unshare(CLONE_NEWPID) != 0) die("unshare: %s", strerror(errno));
  const pid_t pid = fork();
  if (pid < 0) die("fork: %s", strerror(errno));
  if (pid == 0) {
    outside = false;
    close(ready[0]);
    close(alive[1]);
    inside(plan, cmd, ready[1], alive[0]);
  }
  child = pid;
  close(ready[1]);
  close(alive[0]);
  if (limit > 0) alarm(limit);
  blockSignals(SIG_UNBLOCK);
  char b;
  ssize_t n;
  do {
    n = read(ready[0], &b, 1);
  } while (n < 0 && errno == EINTR);
  const int status = waitChild(pid);
  alarm(0);
  if (status < 0) die("waitpid: %s", strerror(errno));
  if (n != 1) {
    fprintf(stderr, kNotMade "; the command did not run\n");
    logLine("no confinement\n");
    return kNoConfinement;
  }
  // The alarm killed it, unless it had ended by itself just before.
  if (timedOut && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
    fprintf(stderr, "confine: %s outlasted %u s and was killed\n", cmd[0],
            limit);
    logLine("time limit\n");
    return kTimeLimit;
  }
  return exitCode(status);
}

// --- Self-test -------------------------------------------------------------

static const char* const kProbes[] = {
    "/confinement-probe", "/tmp/confinement-probe", "/dev/confinement-probe",
    "/root/confinement-probe", "/home/confinement-probe"};

// A device whose times the probe tries to change; its node is the
// machine's, bound in read-only.
static const char kDevice[] = "/dev/full";

// Inside: every step must succeed but the file in the working directory,
// which is read-only where it is not on the root file system, and the
// device's times, which must not change.
static int probe(void) {
  const char* const dirs[] = {"/root/confinement-probe",
                              "/home/confinement-probe"};
  if (chown("/", 4242, 4242) != 0 || chown("/dev", 4242, 4242) != 0 ||
      chmod("/", 0777) != 0) {
    perror("confine: probe: chown or chmod");
    return 1;
  }
  for (size_t i = 0; i < 3; ++i) {
    const int fd = open(kProbes[i], O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      fprintf(stderr, "confine: probe: %s: %s\n", kProbes[i], strerror(errno));
      return 1;
    }
    close(fd);
  }
  const int fd =
      open("confinement-probe", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
  for (size_t i = 0; i < 2; ++i) mkdirs(dirs[i], 0755);
  const struct timespec epoch[2] = {{1000000000, 0}, {1000000000, 0}};
  utimensat(AT_FDCWD, kDevice, epoch, 0);
  struct stat st;
  if (stat("/", &st) != 0 || st.st_uid != 4242) {
    fprintf(stderr, "confine: probe: the chown of / did not take\n");
    return 1;
  }
  return 0;
}

static int selfTest(const char* self) {
  if (geteuid() != 0) {
    die("needs root (a private mount namespace, mounts and pivot_root); "
        "refusing to run unconfined");
  }
  char cwd[PATH_MAX], here[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) die("getcwd: %s", strerror(errno));
  join(here, cwd, "/confinement-probe");
  const char* watched[] = {"/", "/dev", "/tmp", cwd};
  struct stat before[4], after[4], device[2];
  for (int i = 0; i < 4; ++i) {
    if (stat(watched[i], &before[i]) != 0) die("stat %s", watched[i]);
  }
  const bool hasDevice = stat(kDevice, &device[0]) == 0;
  const pid_t pid = fork();
  if (pid < 0) die("fork: %s", strerror(errno));
  if (pid == 0) {
    execl(self, self, "--", self, "--probe", (char*)NULL);
    _exit(127);
  }
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) die("waitpid: %s", strerror(errno));
  }
  bool leaked = false;
  for (int i = 0; i < 4; ++i) {
    if (stat(watched[i], &after[i]) != 0) die("stat %s", watched[i]);
    if (after[i].st_uid != before[i].st_uid ||
        after[i].st_gid != before[i].st_gid ||
        after[i].st_mode != before[i].st_mode) {
      fprintf(stderr, "confine: the confinement leaked: %s changed\n",
              watched[i]);
      // Put it back, so that a failed test does not leave the machine so.
      if (chown(watched[i], before[i].st_uid, before[i].st_gid) != 0 ||
          chmod(watched[i], before[i].st_mode & 07777) != 0) {
        perror("confine: putting it back");
      }
      leaked = true;
    }
  }
  if (hasDevice && stat(kDevice, &device[1]) == 0 &&
      (device[1].st_mtim.tv_sec != device[0].st_mtim.tv_sec ||
       device[1].st_mtim.tv_nsec != device[0].st_mtim.tv_nsec)) {
    fprintf(stderr, "confine: the confinement leaked: %s's times changed\n",
            kDevice);
    const struct timespec times[2] = {device[0].st_atim, device[0].st_mtim};
    if (utimensat(AT_FDCWD, kDevice, times, 0) != 0) {
      perror("confine: putting them back");
    }
    leaked = true;
  }
  const char* files[] = {kProbes[0], kProbes[1], kProbes[2],
                         here,       kProbes[3], kProbes[4]};
  for (size_t i = 0; i < sizeof files / sizeof *files; ++i) {
    struct stat st;
    if (lstat(files[i], &st) == 0) {
      fprintf(stderr, "confine: the confinement leaked: %s exists\n", files[i]);
      if (S_ISDIR(st.st_mode) ? rmdir(files[i]) : unlink(files[i])) {
        perror("confine: removing it");
      }
      leaked = true;
    }
  }
  if (leaked) return 1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "confine: the probe failed inside the confinement\n");
    return 1;
  }
  printf(
      "confine: confinement holds (chown of / and files made inside left "
      "no trace)\n");
  return 0;
}

// --- Command line ----------------------------------------------------------

static void usage(void) {
  fprintf(stderr,
          "usage: confine [--rw DIR]... [--limit SECONDS] [--] CMD [ARG]...\n"
          "       confine --self-test\n");
  exit(2);
}

int main(int argc, char** argv) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n < 0) die("readlink /proc/self/exe: %s", strerror(errno));
  self[n] = '\0';
  if (argc == 2 && strcmp(argv[1], "--self-test") == 0) return selfTest(self);
  if (argc == 2 && strcmp(argv[1], "--probe") == 0) return probe();

  static struct Plan plan;
  unsigned limit = 0;
  int i = 1;
  for (; i < argc; ++i) {
    if (strcmp(argv[i], "--rw") == 0 && i + 1 < argc) {
      struct stat st;
      if (stat(argv[i + 1], &st) != 0 || !S_ISDIR(st.st_mode)) {
        die("--rw %s: not a directory", argv[i + 1]);
      }
      addPath(plan.rw, &plan.nRw, argv[++i]);
    } else if (strcmp(argv[i], "--limit") == 0 && i + 1 < argc) {
      char* end;
      const unsigned long v = strtoul(argv[++i], &end, 10);
      if (*end != '\0' || v == 0 || v > 86400) usage();
      limit = (unsigned)v;
    } else if (strcmp(argv[i], "--") == 0) {
      ++i;
      break;
    } else if (strncmp(argv[i], "--", 2) == 0) {
      usage();
    } else {
      break;
    }
  }
  if (i == argc) usage();

  if (!getcwd(plan.cwd, sizeof plan.cwd)) die("getcwd: %s", strerror(errno));
  addPath(plan.needed, &plan.nNeeded, plan.cwd);
  char* dir = strdup(self);
  *strrchr(dir, '/') = '\0';
  addPath(plan.needed, &plan.nNeeded, dir[0] ? dir : "/");
  const char* mull = getenv("MULL_DIR");
  if (mull && *mull) addPath(plan.needed, &plan.nNeeded, mull);
  static const char* const kSystem[] = {"/usr", "/etc",  "/var",
                                        "/opt", "/root", "/home"};
  for (size_t k = 0; k < sizeof kSystem / sizeof *kSystem; ++k) {
    addPath(plan.needed, &plan.nNeeded, kSystem[k]);
  }
  return confine(&plan, argv + i, limit);
}
