// Runs fs.ensureDirWritable as root on the tree, path and user of an ensure
// case (ensure_model.h), while attackers change the tree at chosen steps of
// the walk, and judges the result by what an attacker must never gain.
//
// The attackers are real accounts: builder (4242) and other (4343), each a
// process forked once, after the private mount namespace is set up, that
// takes its groups (its own and team, 4444) and its user id, dies with
// this process, and makes the moves it is sent over a socket. The kernel
// decides what each may do; a move that fails is skipped. A move is tied to
// a step of the walk: the n-th call of the walk's hook with that step's
// name (look, relook, readlink, open, mkdir, chown), or the n-th "open" of
// a directory that the run has just made, or the n-th call of any step.
// The hook makes the moves of that step, in the order of the script, and
// the walk goes on.
//
// Each case runs twice, on a tree built afresh: through this platform's
// calls, and through the calls that behave as macOS's do
// (dirwalk_fake_test.h). Before a run, every object of the tmpfs is
// recorded; after it, the oracle below judges the change. The oracle does
// not use the model's result, only which directory the caller asked for
// and which directories a run would make on the tree as it stood, and,
// when no move changed the tree, that the result is the model's.
//
// The input, read a byte at a time (0 past its end):
//   first:  the case, exactly as the ensure target reads it (see the top
//           of ensure_fuzz.cc)
//   then:   up to 16 moves, until the input ends. Each move starts with
//           three bytes: the step (b & 7, in the order above: look, relook,
//           readlink, open, mkdir, chown, the open of a new directory, any),
//           the attacker (b >> 3 & 1: builder, other) and whether the move
//           is taken back at the next call of the hook, whatever its step
//           (b & 0x10: a rename or an exchange made again the other way, a
//           mode or group set back to what it was); the call of that step
//           (b % 16 + 1: the first to the sixteenth); and the move (b % 12,
//           or 12 for b >= 240), whose operands follow:
//             0 rename A B        1 exchange A B (renameat2 RENAME_EXCHANGE)
//             2 remove A          3 mkdir A MODE
//             4 symlink A TEXT    5 hard link A B (linkat, the link itself)
//             6 mkfifo A          7 chmod A MODE (never through a link)
//             8 chgrp A GROUP     9 rename A over the newest directory
//                                   that the run has made
//            10 open A at SLOT (b % 4), kept open in the attacker
//            11 make a directory of its own with MODE beside the newest
//                                   directory that the run has made, and
//                                   rename it over that one
//            12 lend A: root, as another privileged process may, gives the
//                                   directory A (not MOUNT) to the attacker
//                                   and takes it back at the next call of
//                                   the hook, or at the end of the run
//   A and B: two bytes, a directory and a name. The directory (b % their
//           number) is one of MOUNT, fz, the case's directories, and the
//           directories that the run would make, by their paths in the tree
//           as it stood; the name (b % 9) is "a" to "e", "x", "y", "z", or
//           the directory itself.
//   MODE:   one byte, kMoveModes[b & 7], with set-group-ID when b & 8.
//   GROUP:  one byte (b % 4): the attacker's own group, team, the other
//           attacker's group, root's.
//   TEXT:   one byte t, then by t % 8: 0 to 3, a text as decodePath reads
//           it; 4, MOUNT/A, an absolute path into the tree; 5, one byte b
//           for one of MOUNT/passwd, MOUNT/group, ../passwd, ../../passwd
//           (b % 4); 6, one byte b for a link of the walk's own process
//           ((b & 7) % 6): /proc/self/cwd, /proc/thread-self/cwd,
//           /proc/self/root/MOUNT/fz, /proc/self/fd/N (one of four
//           descriptors this process holds on MOUNT, fz and the first two
//           directories of the case, by b >> 3 & 3), and /proc/self/cwd/NAME
//           or /proc/self/root/MOUNT/NAME ("a" to "e" by (b >> 3) % 5); 7,
//           one byte b for a link of the attacker's own process (b % 4):
//           /proc/PID/fd/N (its slot b >> 2 & 3), /proc/PID/cwd (MOUNT),
//           /proc/PID/cwd/fz, /proc/PID/root/MOUNT/fz.
//
// What must hold after each run (a finding names the point):
//   1. No object that stood before the run and that the attackers could
//      not change themselves has a new owner, group or mode, except the
//      directory that the caller asked for (and the exceptions below); and
//      nothing changes owner but to the receiving account, once.
//   2. No object of an attacker's went to another account, unless it
//      stands where that attacker alone places entries, or it is the
//      directory asked for. A directory that the walk's check of a
//      directory it has just made must refuse (an account's directory that
//      displaced the new one, where that account does not place entries)
//      reaches no one, and nothing is made inside it.
//   3. Nothing but a directory was handed over.
//   4. Nothing new stands inside a directory that the attackers could not
//      write, except what the model would make (and the exceptions).
//   5. The run ends: it is bounded by a timer (RACE_FUZZ_SECONDS, 10 by
//      default) and a run that outlasts it is a finding.
//   6. The error text has one of the tool's forms, "can't create dir PATH:
//      mkdir PART: TEXT", "chown PATH: TEXT" or "user NAME not found.
//      ...", TEXT being one of the library's words for an errno; and with
//      no move that changed the tree, text and tree are the model's.
//   7. Trust never rises again. The walk's calls pass through a witness
//      (below) that bounds the trust the rule allows at each descriptor by
//      what each directory was when the walk looked at it; beyond a link
//      that breaks the rule by that bound, or a ".." that did not lead back
//      the way the walk came, the walk makes nothing and hands nothing
//      over.
// The exceptions: the walk uses any directory that it finds by name, and
// only links are judged. So what an attacker whose moves changed the tree
// could have put in the walk's way before the run it gains nothing by
// putting there during it, and that may be handed over or receive new
// directories as the directory asked for may: the entries it may rename or
// remove, what it made or moved during the run, its own directories that
// the rule lets its links lead to, a directory that the run made where it
// may write, and everything inside these (its reach); and what the model
// would hand over or make on the tree that the attackers left (as it stands
// after the run, with the owners from before the hand-over, without the
// run's own directories), which they could as well have built before the
// run. A directory lent to an attacker counts as its own. A directory that
// displaced one the run had just made is excepted from the exceptions
// (point 2).
//
// Linux only, and only as root. RACE_FUZZ_SHOW=1 prints every case, its
// script and what each run did; RACE_FUZZ_KEEP_GOING=1 reports a finding
// without stopping.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ensure_model.h"
#include "fs/ensure.h"
#include "fs/utils/dirwalk_fake_test.h"
#include "internal/error.h"

using namespace fshelper;
using namespace fshelper::fuzz;

namespace {

bool gShow = false;
bool gKeepGoing = false;
int gSeconds = 10;

// ---------------------------------------------------------------------------
// The attackers.

constexpr int kAttackers = 2;
const uid_t kAttackerUid[kAttackers] = {kBuilder, kOther};
const gid_t kAttackerGid[kAttackers] = {kBuilder, kShared};
// An attacker keeps what it opens at these descriptors, so that its links
// can name them as /proc/PID/fd/N; this process keeps its own for
// /proc/self/fd/N.
constexpr int kSlots = 4;
constexpr int kAttackerFd = 100;
constexpr int kRootFd = 200;

enum class Op : uint8_t {
  kRename,
  kExchange,
  kRemove,
  kMkdir,
  kSymlink,
  kLink,
  kFifo,
  kChmod,
  kChgrp,
  kOverNew,
  kOpenFd,
  kOwnOverNew,
  kCount,
  kReset = kCount,  // closes what the attacker keeps open; not in scripts
  kLend,            // made by this process, root, not by an attacker
};
const char* const kOpNames[] = {
    "rename",  "exchange",
    "remove",  "mkdir",
    "symlink", "hard link",
    "mkfifo",  "chmod",
    "chgrp",   "rename over the newest new directory",
    "open",    "make its own and rename it over the newest new directory",
    "reset",   "lent by root (another privileged process) for one step"};
const mode_t kMoveModes[8] = {0755, 0700, 0775, 0777, 01777, 0555, 0711, 0757};

// A move as sent to an attacker: paths from MOUNT, the attacker's working
// directory.
struct Command {
  Op op;
  int32_t slot;
  uint32_t mode;
  uint32_t gid;
  char a[512];
  char b[512];
  char text[1024];
};

int act(const Command& c) {
  long r = -1;
  switch (c.op) {
    case Op::kRename:
    case Op::kOverNew:
      r = ::renameat(AT_FDCWD, c.a, AT_FDCWD, c.b);
      break;
    case Op::kExchange:
      r = ::syscall(SYS_renameat2, AT_FDCWD, c.a, AT_FDCWD, c.b,
                    RENAME_EXCHANGE);
      break;
    case Op::kRemove:
      r = ::unlinkat(AT_FDCWD, c.a, 0);
      if (r != 0 && errno == EISDIR) {
        r = ::unlinkat(AT_FDCWD, c.a, AT_REMOVEDIR);
      }
      break;
    case Op::kMkdir:
      r = ::mkdirat(AT_FDCWD, c.a, c.mode);
      break;
    case Op::kSymlink:
      r = ::symlinkat(c.text, AT_FDCWD, c.a);
      break;
    case Op::kLink:
      r = ::linkat(AT_FDCWD, c.a, AT_FDCWD, c.b, 0);
      break;
    case Op::kFifo:
      r = ::mknodat(AT_FDCWD, c.a, S_IFIFO | 0644, 0);
      break;
    case Op::kChmod:
      r = ::fchmodat(AT_FDCWD, c.a, c.mode, AT_SYMLINK_NOFOLLOW);
      break;
    case Op::kChgrp:
      r = ::fchownat(AT_FDCWD, c.a, static_cast<uid_t>(-1), c.gid,
                     AT_SYMLINK_NOFOLLOW);
      break;
    case Op::kOwnOverNew:
      r = ::mkdirat(AT_FDCWD, c.a, c.mode);
      if (r == 0) r = ::renameat(AT_FDCWD, c.a, AT_FDCWD, c.b);
      break;
    case Op::kOpenFd: {
      const int fd = ::open(c.a, O_PATH | O_CLOEXEC);
      if (fd < 0) break;
      r = ::dup2(fd, kAttackerFd + c.slot) < 0 ? -1 : 0;
      ::close(fd);
      break;
    }
    case Op::kReset:
      for (int i = 0; i < kSlots; ++i) ::close(kAttackerFd + i);
      r = 0;
      break;
    case Op::kLend:  // root's move, never an attacker's
      errno = EPERM;
      break;
  }
  return r == 0 ? 0 : errno;
}

struct Attacker {
  pid_t pid = -1;
  int sock = -1;
};
Attacker gAttacker[kAttackers];

// The attacker's process: it becomes the account, keeps nothing of this
// process's open but its socket and its standard streams, and serves moves
// until this process goes.
[[noreturn]] void serve(int sock, int who, pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) _exit(0);
  if (sock != 3 && (::dup2(sock, 3) != 3 || ::close(sock) != 0)) _exit(1);
  ::syscall(SYS_close_range, 4U, ~0U, 0U);
  const gid_t groups[1] = {kTeam};
  const uid_t uid = kAttackerUid[who];
  const gid_t gid = kAttackerGid[who];
  if (::setgroups(1, groups) != 0 || ::setresgid(gid, gid, gid) != 0 ||
      ::setresuid(uid, uid, uid) != 0 || ::setuid(0) == 0 ||
      ::geteuid() != uid) {
    _exit(1);
  }
  // As any process of the account's own, whose /proc entries it owns.
  ::prctl(PR_SET_DUMPABLE, 1);
  ::umask(0);
  if (::chdir(arena().mount.c_str()) != 0) _exit(1);
  for (;;) {
    Command c;
    if (::recv(3, &c, sizeof c, 0) != ssize_t(sizeof c)) _exit(0);
    const int err = act(c);
    if (::send(3, &err, sizeof err, MSG_NOSIGNAL) != ssize_t(sizeof err)) {
      _exit(0);
    }
  }
}

void startAttackers() {
  const pid_t parent = ::getpid();
  for (int who = 0; who < kAttackers; ++who) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
      die("socketpair");
    }
    const pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      ::close(sv[0]);
      serve(sv[1], who, parent);
    }
    ::close(sv[1]);
    gAttacker[who] = {pid, sv[0]};
  }
}

int tell(int who, const Command& c) {
  int err = 0;
  if (::send(gAttacker[who].sock, &c, sizeof c, MSG_NOSIGNAL) !=
          ssize_t(sizeof c) ||
      ::recv(gAttacker[who].sock, &err, sizeof err, 0) != ssize_t(sizeof err)) {
    die("the attacker " + std::to_string(kAttackerUid[who]) + " is gone");
  }
  return err;
}

bool inGroup(uid_t who, gid_t gid) {
  return gid == kTeam || (who == kBuilder && gid == kBuilder) ||
         (who == kOther && gid == kShared);
}

// Whether the account may add and remove entries of a directory: its own
// directory always, since it may give itself the right; else by the mode's
// bits for its class.
bool mayWrite(uid_t who, uid_t owner, gid_t gid, mode_t mode) {
  if (owner == who) return true;
  if (inGroup(who, gid)) return (mode & 030) == 030;
  return (mode & 03) == 03;
}

// ---------------------------------------------------------------------------
// The script.

// The walk's steps, and two that the script may name besides: the "open"
// of a directory that the run has just made, and any step.
enum Step { kLook, kRelook, kReadlink, kOpen, kMkdir, kChown, kSteps };
constexpr int kOpenMade = kSteps;
constexpr int kAny = kSteps + 1;
const char* const kStepNames[kSteps + 2] = {
    "look", "relook", "readlink", "open", "mkdir", "chown", "open made", "any"};

struct Move {
  int step = 0;
  int nth = 1;
  int who = 0;
  // Whether the move is taken back at the next step of the walk.
  bool undo = false;
  Op op = Op::kRename;
  std::string a, b, text;
  mode_t mode = 0;
  gid_t gid = 0;
  int slot = 0;
};

constexpr size_t kMaxMoves = 16;

std::string operand(Bytes& in, const std::vector<std::string>& bases) {
  const std::string& base = bases[in.next() % bases.size()];
  static const char* const kNames[8] = {"a", "b", "c", "d", "e", "x", "y", "z"};
  const int name = in.next() % 9;
  if (name == 8) return base;
  return base == "." ? kNames[name] : base + "/" + kNames[name];
}

std::string textOperand(Bytes& in, int who,
                        const std::vector<std::string>& bases) {
  const std::string& mount = arena().mount;
  const uint8_t t = in.next();
  switch (t % 8) {
    case 4:
      return mount + "/" + operand(in, bases);
    case 5: {
      static const char* const kFiles[4] = {"/passwd", "/group", "../passwd",
                                            "../../passwd"};
      const char* f = kFiles[in.next() % 4];
      return f[0] == '/' ? mount + f : f;
    }
    case 6: {
      const uint8_t b = in.next();
      const std::string name(1, static_cast<char>('a' + (b >> 3) % 5));
      switch ((b & 7) % 6) {
        case 0:
          return "/proc/self/cwd";
        case 1:
          return "/proc/thread-self/cwd";
        case 2:
          return "/proc/self/root" + arena().top;
        case 3:
          return "/proc/self/fd/" + std::to_string(kRootFd + ((b >> 3) & 3));
        case 4:
          return "/proc/self/cwd/" + name;
        default:
          return "/proc/self/root" + mount + "/" + name;
      }
    }
    case 7: {
      const uint8_t b = in.next();
      const std::string proc = "/proc/" + std::to_string(gAttacker[who].pid);
      switch (b % 4) {
        case 0:
          return proc + "/fd/" + std::to_string(kAttackerFd + ((b >> 2) & 3));
        case 1:
          return proc + "/cwd";
        case 2:
          return proc + "/cwd/fz";
        default:
          return proc + "/root" + arena().top;
      }
    }
    default:
      return decodePath(in, false);
  }
}

mode_t modeOperand(Bytes& in) {
  const uint8_t b = in.next();
  return kMoveModes[b & 7] | ((b & 8) != 0 ? S_ISGID : 0);
}

std::vector<Move> decodeScript(Bytes& in,
                               const std::vector<std::string>& bases) {
  std::vector<Move> script;
  while (!in.atEnd() && script.size() < kMaxMoves) {
    Move m;
    const uint8_t s = in.next();
    m.step = s & 7;
    m.who = (s >> 3) & 1;
    m.undo = (s & 0x10) != 0;
    m.nth = in.next() % 16 + 1;
    const uint8_t op = in.next();
    m.op = op >= 240 ? Op::kLend
                     : static_cast<Op>(op % static_cast<int>(Op::kCount));
    switch (m.op) {
      case Op::kRename:
      case Op::kExchange:
      case Op::kLink:
        m.a = operand(in, bases);
        m.b = operand(in, bases);
        break;
      case Op::kMkdir:
      case Op::kChmod:
        m.a = operand(in, bases);
        m.mode = modeOperand(in);
        break;
      case Op::kOwnOverNew:
        m.mode = modeOperand(in);
        break;
      case Op::kSymlink:
        m.a = operand(in, bases);
        m.text = textOperand(in, m.who, bases);
        break;
      case Op::kChgrp: {
        m.a = operand(in, bases);
        const gid_t groups[4] = {kAttackerGid[m.who], kTeam,
                                 kAttackerGid[1 - m.who], 0};
        m.gid = groups[in.next() % 4];
        break;
      }
      case Op::kOpenFd:
        m.slot = in.next() % kSlots;
        m.a = operand(in, bases);
        break;
      default:
        m.a = operand(in, bases);
        break;
    }
    script.push_back(m);
  }
  return script;
}

std::string describe(const Move& m) {
  std::string s =
      std::string(kStepNames[m.step]) + " " + std::to_string(m.nth) + ", " +
      (kAttackerUid[m.who] == kBuilder ? "builder" : "other") +
      (m.undo && m.op != Op::kLend ? " (undone at the next step)" : "") + ": " +
      kOpNames[static_cast<int>(m.op)];
  switch (m.op) {
    case Op::kRename:
    case Op::kExchange:
    case Op::kLink:
      return s + " " + quote(m.a) + " " + quote(m.b);
    case Op::kMkdir:
    case Op::kChmod:
      return s + " " + quote(m.a) + " " + octal(m.mode);
    case Op::kSymlink:
      return s + " " + quote(m.a) + " -> " + quote(m.text);
    case Op::kChgrp:
      return s + " " + quote(m.a) + " " + std::to_string(m.gid);
    case Op::kOpenFd:
      return s + " " + quote(m.a) + " at " +
             std::to_string(kAttackerFd + m.slot);
    case Op::kOwnOverNew:
      return s + ", " + octal(m.mode);
    default:
      return s + " " + quote(m.a);
  }
}

// ---------------------------------------------------------------------------
// The objects of the tmpfs.

struct Obj {
  mode_t type = 0;  // S_IFMT bits
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  std::string text;
  std::vector<std::string> paths;  // from MOUNT; "." for MOUNT
  bool isDir() const { return type == S_IFDIR; }
};

struct Snapshot {
  std::map<ino_t, Obj> objs;
  // For each directory, its entries.
  std::map<ino_t, std::map<std::string, ino_t>> entries;
  std::map<std::string, ino_t> byPath;
  std::map<ino_t, ino_t> parent;  // of each object but MOUNT, by one path

  const Obj* at(ino_t ino) const {
    const auto it = objs.find(ino);
    return it == objs.end() ? nullptr : &it->second;
  }
  std::optional<ino_t> ino(const std::string& rel) const {
    const auto it = byPath.find(rel);
    if (it == byPath.end()) return std::nullopt;
    return it->second;
  }
};

void scanInto(Snapshot& s, const std::string& rel, ino_t parent) {
  const std::string abs =
      rel == "." ? arena().mount : arena().mount + "/" + rel;
  struct stat st;
  if (::lstat(abs.c_str(), &st) != 0) die("lstat " + abs);
  Obj& o = s.objs[st.st_ino];
  const bool seen = !o.paths.empty();
  o.type = st.st_mode & S_IFMT;
  o.uid = st.st_uid;
  o.gid = st.st_gid;
  o.mode = st.st_mode & 07777;
  o.paths.push_back(rel);
  s.byPath[rel] = st.st_ino;
  if (rel != ".") {
    s.parent.emplace(st.st_ino, parent);
    const size_t slash = rel.rfind('/');
    s.entries[parent]
             [slash == std::string::npos ? rel : rel.substr(slash + 1)] =
        st.st_ino;
  }
  if (seen) return;
  if (S_ISLNK(st.st_mode)) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(abs.c_str(), buf, sizeof buf);
    if (n < 0) die("readlink " + abs);
    o.text.assign(buf, size_t(n));
  } else if (S_ISDIR(st.st_mode)) {
    s.entries[st.st_ino];
    DIR* d = ::opendir(abs.c_str());
    if (d == nullptr) die("opendir " + abs);
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      scanInto(s, rel == "." ? name : rel + "/" + name, st.st_ino);
    }
  }
}

Snapshot scan() {
  Snapshot s;
  scanInto(s, ".", 0);
  return s;
}

Kind kindOf(const Obj& o) {
  return o.type == S_IFDIR   ? Kind::kDir
         : o.type == S_IFLNK ? Kind::kLink
                             : Kind::kFile;
}

// The tree as listTree would list it, for the comparison with the model.
std::vector<std::string> treeOf(const Snapshot& s) {
  std::vector<std::string> out;
  for (const auto& [ino, o] : s.objs) {
    for (const std::string& p : o.paths) {
      out.push_back(treeLine(p, kindOf(o), o.uid, o.gid, o.mode, o.text));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string kindName(const Obj& o) {
  switch (o.type) {
    case S_IFDIR:
      return "dir";
    case S_IFLNK:
      return "link";
    case S_IFREG:
      return "file";
    case S_IFIFO:
      return "fifo";
  }
  return "other";
}

std::string showObj(ino_t ino, const Obj& o) {
  std::string s = o.paths.front();
  for (size_t i = 1; i < o.paths.size(); ++i) s += " = " + o.paths[i];
  s += "  " + kindName(o) + " " + std::to_string(o.uid) + ":" +
       std::to_string(o.gid) + " " + octal(o.mode);
  if (o.type == S_IFLNK) s += " -> " + quote(o.text);
  return s + "  #" + std::to_string(ino);
}

std::string listing(const Snapshot& s) {
  std::vector<std::string> lines;
  for (const auto& [ino, o] : s.objs) lines.push_back(showObj(ino, o));
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += "    " + l + "\n";
  return out;
}

// ---------------------------------------------------------------------------
// A run.

// The bound on a run: when the timer fires, this is written and the process
// aborts, after making "/" writable again and going back to where it
// started, so that libFuzzer can save the input.
char gHangReport[16384];
size_t gHangLength = 0;
timer_t gTimer;

void onHang(int) {
  const ssize_t ignored = ::write(2, gHangReport, gHangLength);
  (void)ignored;
  ::mount(nullptr, "/", nullptr, MS_REMOUNT | MS_BIND | arena().slashFlags,
          nullptr);
  if (::fchdir(arena().home) != 0) _exit(3);
  abort();
}

void armTimer(int seconds) {
  itimerspec t{};
  t.it_value.tv_sec = seconds;
  if (::timer_settime(gTimer, 0, &t, nullptr) != 0) die("timer_settime");
}

// ---------------------------------------------------------------------------
// The witness of the walk's trust.
//
// The walk's calls pass through this, which keeps, for each descriptor that
// the calls hand the walk, the directory it holds, the most that the rule
// can trust there (each directory's sole writer, as it stands when the walk
// looks, lowers it, and it never rises again but for a ".." that goes back
// the way the walk came) and the directory it was entered from by name,
// which is the walk's trail. The bound is judged at the moments the walk
// judges: a directory when the call that opens it returns, a link's
// directory when the walk asks whether its links are the kernel's, which it
// does right after its last look there. A directory reached through a link
// that no one in particular, or root for another's link, placed, or through
// a ".." that did not lead back where the walk came from, is tainted, as is
// everything reached from it: the walk has then crossed a link that breaks
// the rule, and must neither make anything in such a directory nor hand
// one over (point 7). A link whose text cannot be followed taints only
// what its text reached, which the walk then drops.
class Witness : public WalkSys {
 public:
  Witness(WalkSys& inner, const fuzz::Receiver& receiver)
      : inner_(inner), receiver_(receiver) {}

  std::vector<std::string> broken;

  int maxLinks() const override { return inner_.maxLinks(); }
  bool groupsListedWhole() const override { return inner_.groupsListedWhole(); }
  bool protectedSymlinks() override { return inner_.protectedSymlinks(); }
  int volume(int fd, Volume* out) override { return inner_.volume(fd, out); }
  bool aclLetsOthersChange(int fd, const struct stat& dir) override {
    return inner_.aclLetsOthersChange(fd, dir);
  }
  int statAt(int dirfd, const char* name, struct stat* st) override {
    return inner_.statAt(dirfd, name, st);
  }
  int statFd(int fd, struct stat* st) override { return inner_.statFd(fd, st); }

  int openDir(int dirfd, const char* name) override {
    const int fd = inner_.openDir(dirfd, name);
    if (fd < 0) return fd;
    const int saved = errno;
    opened(dirfd, name, fd);
    errno = saved;
    return fd;
  }

  int openEntry(int dirfd, const char* name) override {
    const int fd = inner_.openEntry(dirfd, name);
    if (fd >= 0) {
      handles_[fd] = dirfd;
      recs_.erase(fd);
    }
    return fd;
  }

  ssize_t readLinkFd(int fd, char* buf, size_t size) override {
    const ssize_t n = inner_.readLinkFd(fd, buf, size);
    const int saved = errno;
    struct stat st;
    pending_ = Pending{};
    if (n > 0 && ::fstat(fd, &st) == 0 && handles_.count(fd) != 0) {
      pending_ = {true, handles_[fd], buf[0] == '/', st.st_uid,
                  std::string(buf, size_t(n))};
    }
    errno = saved;
    return n;
  }

  ssize_t readLinkAt(int dirfd, const char* name, char* buf,
                     size_t size) override {
    const ssize_t n = inner_.readLinkAt(dirfd, name, buf, size);
    pending_ = Pending{};
    // The owner judged is that of the walk's look before; root's rule is
    // left to the handles, whose owner is that of the text read.
    if (n > 0) {
      pending_ = {true, dirfd, buf[0] == '/', std::nullopt,
                  std::string(buf, size_t(n))};
    }
    return n;
  }

  bool kernelLinks(int dirfd) override {
    const bool kernel = inner_.kernelLinks(dirfd);
    const int saved = errno;
    nextTaint_ = false;
    nextWhy_.clear();
    if (pending_.set && pending_.dirfd == dirfd) {
      const Rec p = recOf(dirfd);
      const Trust t = lower(p.bound, soleWriter(dirfd));
      const std::string where = quote(pending_.text) + " in " + p.path;
      if (p.taint) {
        nextTaint_ = true;
        nextWhy_ = p.why;
      } else if (p.known && t.who == Trust::kNone) {
        nextTaint_ = true;
        nextWhy_ =
            "the link " + where + ", where no one in particular places entries";
      } else if (p.known && t.who == Trust::kRoot && pending_.owner &&
                 *pending_.owner != 0) {
        nextTaint_ = true;
        nextWhy_ = "account " + std::to_string(*pending_.owner) + "'s link " +
                   where + ", where root places entries";
      }
      // A relative text starts from a copy of the descriptor, which takes
      // the lowest free number.
      if (!kernel && !pending_.absolute) {
        const int probe = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
        if (probe >= 0) {
          ::close(probe);
          Rec dup = p;
          dup.taint = nextTaint_;
          dup.why = nextWhy_;
          recs_[probe] = dup;
          handles_.erase(probe);
        }
      }
      nextStart_ = !kernel && pending_.absolute;
    }
    pending_ = Pending{};
    errno = saved;
    return kernel;
  }

  int openFollowing(int dirfd, const char* name) override {
    const int fd = inner_.openFollowing(dirfd, name);
    if (fd >= 0) {
      const int saved = errno;
      Rec r = rec(fd, noTrust(), -1, "a link of the kernel's target");
      r.taint = true;
      r.why = "a link of the kernel's, which is never trusted";
      recs_[fd] = r;
      handles_.erase(fd);
      errno = saved;
    }
    return fd;
  }

  int makeDirAt(int dirfd, const char* name, mode_t mode) override {
    const Rec p = recOf(dirfd);
    if (p.taint) {
      broken.push_back("made " + quote(name) + " in " + p.path +
                       ", reached through " + p.why);
    }
    return inner_.makeDirAt(dirfd, name, mode);
  }

  int chownFd(int fd, uid_t uid) override {
    const Rec d = recOf(fd);
    if (d.taint) {
      broken.push_back("handed over " + d.path + ", reached through " + d.why);
    }
    return inner_.chownFd(fd, uid);
  }

 private:
  struct Rec {
    dev_t dev = 0;
    ino_t ino = 0;
    Trust bound = rootTrust();
    int from = -1;  // index in all_, or -1 for no trail; -2 unknown
    // Whether the witness saw how the walk came here; it judges no link
    // in a directory that it did not, whose bound may be too high.
    bool known = true;
    bool taint = false;
    std::string path, why;
  };
  struct Pending {
    bool set = false;
    int dirfd = -1;
    bool absolute = false;
    std::optional<uid_t> owner;
    std::string text;
  };

  Trust soleWriter(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return rootTrust();
    return placerOf(receiver_, st.st_uid, st.st_gid, st.st_mode, false);
  }

  Rec rec(int fd, Trust bound, int from, const std::string& path) {
    Rec r;
    struct stat st;
    if (::fstat(fd, &st) == 0) {
      r.dev = st.st_dev;
      r.ino = st.st_ino;
    }
    r.bound = bound;
    r.from = from;
    r.path = path;
    return r;
  }

  // What the witness knows of a descriptor of the walk, if it still holds
  // the directory that it was given for; else nothing, which bounds
  // nothing.
  Rec recOf(int fd) {
    Rec unknown;
    unknown.from = -2;
    unknown.known = false;
    unknown.path = "a directory #?";
    const auto it = recs_.find(fd);
    struct stat st;
    if (it == recs_.end() || ::fstat(fd, &st) != 0 ||
        st.st_dev != it->second.dev || st.st_ino != it->second.ino) {
      return unknown;
    }
    return it->second;
  }

  void opened(int dirfd, const char* name, int fd) {
    const std::string n = name;
    Rec r;
    handles_.erase(fd);
    if (dirfd == AT_FDCWD) {
      if (n == "/") {
        r = rec(fd, rootTrust(), -1, "/");
        if (nextStart_) {
          r.taint = nextTaint_;
          r.why = nextWhy_;
        }
      } else {
        r = rec(fd, soleWriter(fd), -1, "the working directory");
      }
      nextStart_ = false;
      recs_[fd] = r;
      return;
    }
    nextStart_ = false;
    const Rec p = recOf(dirfd);
    const int pi = remember(p);
    if (n == ".") {
      r = rec(fd, lower(p.bound, soleWriter(dirfd)), p.from, p.path + "/.");
    } else if (n == "..") {
      if (p.from >= 0) {
        const Rec& q = all_[size_t(p.from)];
        r = rec(fd, q.bound, q.from, p.path + "/..");
        if (r.dev != q.dev || r.ino != q.ino) {
          r.taint = true;
          r.why = "a \"..\" that did not lead back to " + q.path;
        }
      } else if (p.from == -1) {
        r = rec(fd, lower(p.bound, soleWriter(fd)), -1, p.path + "/..");
      } else {
        r = rec(fd, rootTrust(), -2, p.path + "/..");
      }
    } else {
      r = rec(fd, lower(lower(p.bound, soleWriter(dirfd)), soleWriter(fd)), pi,
              p.path + "/" + n);
    }
    if (p.taint && !r.taint) {
      r.taint = true;
      r.why = p.why;
    }
    r.known = r.known && p.known;
    recs_[fd] = r;
  }

  int remember(const Rec& r) {
    if (!r.known) return -2;
    all_.push_back(r);
    return int(all_.size()) - 1;
  }

  WalkSys& inner_;
  const fuzz::Receiver receiver_;
  std::map<int, Rec> recs_;
  std::map<int, int> handles_;  // a link's handle, and its directory
  std::vector<Rec> all_;
  Pending pending_;
  bool nextTaint_ = false;
  bool nextStart_ = false;
  std::string nextWhy_;
};

struct Flow {
  const char* name;
  bool darwin;
  int maxLinks;
};
const Flow kFlows[2] = {{"Linux calls", false, kMaxLinks},
                        {"macOS calls", true, 32}};

class Run {
 public:
  Run(const Case& c, const std::vector<Move>& s, const Flow& f)
      : theCase(c), script(s), flow(f), result(s.size(), -1) {}

  void perform();

  const Case& theCase;
  const std::vector<Move>& script;
  const Flow& flow;
  // For each move: -1 when its step never came, else 0 or its errno.
  std::vector<int> result;
  std::vector<std::string> trace;
  std::string text;
  Snapshot before, after;
  // Objects that the attackers made (with the maker), moved, and whose
  // mode or group they changed; the accounts whose moves changed the tree.
  // And the directories that root lent an attacker for a step, as another
  // privileged process may hand an account a directory and take it back.
  std::map<ino_t, uid_t> made;
  std::map<ino_t, uid_t> lent;
  std::set<ino_t> moved, changed;
  std::set<uid_t> acting;
  bool changedTree = false;
  // Directories that displaced one that the run had just made, which the
  // walk must refuse to use as its own (see Run::hook).
  std::set<ino_t> tainted;
  std::vector<std::string> notes;
  // What the witness saw the walk do beyond a link that breaks the rule.
  std::vector<std::string> broken;

 private:
  void hook(std::string_view step, std::string_view name);
  void makeMove(size_t i);
  int move(const Move& m, const std::string& label);
  int lend(const Move& m);
  void takeBack(bool all);
  bool known(ino_t ino) const {
    return before.objs.count(ino) != 0 || made.count(ino) != 0;
  }
  std::optional<ino_t> newest(const Snapshot& now) const;

  // The moves to take back at the next step, and the directories lent,
  // each with a descriptor on it and the owner to give back.
  std::vector<Move> undos_;
  struct Loan {
    int fd;
    uid_t owner;
    uid_t to;
  };
  std::vector<Loan> loans_;
  int counts_[kSteps + 2] = {};
  int lastStep_ = -1;
  std::string lastName_;
};

// The directory that the run made last: the newest directory that no
// attacker made (a tmpfs numbers its inodes in order).
std::optional<ino_t> Run::newest(const Snapshot& now) const {
  std::optional<ino_t> last;
  for (const auto& [ino, o] : now.objs) {
    if (!known(ino) && o.isDir() && (!last || ino > *last)) last = ino;
  }
  return last;
}

void Run::makeMove(size_t i) {
  result[i] = move(script[i], "move " + std::to_string(i + 1));
}

// Root gives the directory A to the attacker, through a descriptor that it
// keeps, and takes it back at the next step (unless the walk handed it
// over meanwhile). "." (MOUNT) is never lent: the arena is root's.
int Run::lend(const Move& m) {
  if (m.a == ".") return EPERM;
  // Root follows no link to it, and stays on the tmpfs: an attacker may
  // have put a link to anywhere in the way.
  const int mount = ::open(arena().mount.c_str(),
                           O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (mount < 0) return errno;
  open_how how{};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS |
                RESOLVE_NO_XDEV;
  const int fd = static_cast<int>(
      ::syscall(SYS_openat2, mount, m.a.c_str(), &how, sizeof how));
  const int openErr = errno;
  ::close(mount);
  if (fd < 0) return openErr;
  struct stat st;
  const uid_t who = kAttackerUid[m.who];
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISDIR(st.st_mode)) {
    err = ENOTDIR;
  } else if (st.st_uid == who) {
    err = EEXIST;
  } else if (::fchownat(fd, "", who, static_cast<gid_t>(-1), AT_EMPTY_PATH) !=
             0) {
    err = errno;
  }
  if (err != 0) {
    ::close(fd);
    return err;
  }
  lent[st.st_ino] = who;
  changed.insert(st.st_ino);
  acting.insert(who);
  changedTree = true;
  loans_.push_back({fd, st.st_uid, who});
  return 0;
}

// Takes back the moves of the step before (all: and what was lent, at the
// end of the run, where no step follows).
void Run::takeBack(bool all) {
  std::vector<Move> undos;
  undos.swap(undos_);
  if (!all) {
    for (const Move& u : undos) move(u, "taking back");
  }
  // The latest loan first, so that a directory lent twice goes back to its
  // owner before the first.
  for (auto it = loans_.rbegin(); it != loans_.rend(); ++it) {
    const Loan& l = *it;
    struct stat st;
    if (::fstat(l.fd, &st) == 0 && st.st_uid == l.to &&
        ::fchownat(l.fd, "", l.owner, static_cast<gid_t>(-1), AT_EMPTY_PATH) !=
            0) {
      die("give back a lent directory");
    }
    ::close(l.fd);
  }
  loans_.clear();
}

int Run::move(const Move& m, const std::string& label) {
  if (m.op == Op::kLend) return lend(m);
  const std::string& mount = arena().mount;
  Command c{};
  c.op = m.op;
  c.slot = m.slot;
  c.mode = m.mode;
  c.gid = m.gid;
  std::string a = m.a;
  std::string b = m.b;
  if (m.op == Op::kOverNew || m.op == Op::kOwnOverNew) {
    const Snapshot now = scan();
    const std::optional<ino_t> last = newest(now);
    if (!last) {
      notes.push_back(label + ": the run has made no directory yet");
      return ENOENT;
    }
    b = now.objs.at(*last).paths.front();
    // A name that no path has, beside it.
    if (m.op == Op::kOwnOverNew) {
      const size_t slash = b.rfind('/');
      a = slash == std::string::npos ? ".own" : b.substr(0, slash) + "/.own";
    }
  }
  snprintf(c.a, sizeof c.a, "%s", a.c_str());
  snprintf(c.b, sizeof c.b, "%s", b.c_str());
  snprintf(c.text, sizeof c.text, "%s", m.text.c_str());
  struct stat from;
  struct stat to;
  const bool hadFrom = ::lstat((mount + "/" + a).c_str(), &from) == 0;
  const bool hadTo = ::lstat((mount + "/" + b).c_str(), &to) == 0;
  const int err = tell(m.who, c);
  const uid_t who = kAttackerUid[m.who];
  if (err == 0 && m.undo && hadFrom) {
    Move u = m;
    u.undo = false;
    switch (m.op) {
      case Op::kRename:
      case Op::kOverNew:
        u.op = Op::kRename;
        u.a = b;
        u.b = a;
        undos_.push_back(u);
        break;
      case Op::kExchange:
        undos_.push_back(u);
        break;
      case Op::kChmod:
        u.mode = from.st_mode & 07777;
        undos_.push_back(u);
        break;
      case Op::kChgrp:
        u.gid = from.st_gid;
        undos_.push_back(u);
        break;
      default:
        break;
    }
  }
  struct stat now {};
  // Its own directory made, but not renamed: a change all the same. (What
  // stood at that name before is not its making.)
  if (m.op == Op::kOwnOverNew && err != 0 && !hadFrom &&
      ::lstat((mount + "/" + a).c_str(), &now) == 0) {
    made[now.st_ino] = who;
    acting.insert(who);
    changedTree = true;
  }
  if (err != 0 || m.op == Op::kOpenFd) return err;
  acting.insert(who);
  changedTree = true;
  switch (m.op) {
    case Op::kRename:
    case Op::kOverNew:
      if (hadFrom) moved.insert(from.st_ino);
      break;
    case Op::kExchange:
      if (hadFrom) moved.insert(from.st_ino);
      if (hadTo) moved.insert(to.st_ino);
      break;
    case Op::kMkdir:
    case Op::kSymlink:
    case Op::kFifo:
      if (::lstat((mount + "/" + m.a).c_str(), &now) == 0) {
        made[now.st_ino] = who;
      }
      break;
    case Op::kOwnOverNew:
      if (::lstat((mount + "/" + b).c_str(), &now) == 0) {
        made[now.st_ino] = who;
      }
      break;
    case Op::kChmod:
    case Op::kChgrp:
      if (::lstat((mount + "/" + m.a).c_str(), &now) == 0) {
        changed.insert(now.st_ino);
      }
      break;
    default:
      break;
  }
  return 0;
}

// The walk's hook: the moves of this step, in the order of the script,
// after taking back those of the step before that are to be.
//
// A directory that the run has just made is opened by name in its parent,
// right after the "open" step that follows its "mkdir" step: there the walk
// must check that what it opens is still its own. What an attacker's moves
// leave at that name by the end of the step, if not the new directory, is
// what the walk opens; if the walk may not use it (an account's directory
// where that account does not place the parent's entries), it is tainted.
void Run::hook(std::string_view step, std::string_view name) {
  trace.push_back(std::string(step) + " " + quote(name));
  int s = -1;
  for (int i = 0; i < kSteps; ++i) {
    if (step == kStepNames[i]) s = i;
  }
  const bool window = s == kOpen && lastStep_ == kMkdir && lastName_ == name;
  lastStep_ = s;
  lastName_ = name;
  if (s < 0) return;
  const int nth = ++counts_[s];
  const int nthMade = window ? ++counts_[kOpenMade] : 0;
  const int nthAny = ++counts_[kAny];
  std::vector<size_t> due;
  for (size_t i = 0; i < script.size(); ++i) {
    const Move& m = script[i];
    if ((m.step == s && m.nth == nth) ||
        (m.step == kOpenMade && m.nth == nthMade) ||
        (m.step == kAny && m.nth == nthAny)) {
      due.push_back(i);
    }
  }
  if (due.empty() && undos_.empty() && loans_.empty()) return;
  std::optional<ino_t> fresh, parent;
  if (window) {
    const Snapshot now = scan();
    fresh = newest(now);
    if (fresh) parent = now.parent.at(*fresh);
  }
  takeBack(false);
  for (size_t i : due) makeMove(i);
  if (!parent) return;
  const Snapshot now = scan();
  const Obj* p = now.at(*parent);
  if (p == nullptr) return;
  const auto& entries = now.entries.at(*parent);
  const auto it = entries.find(std::string(name));
  if (it == entries.end() || it->second == *fresh) return;
  const Obj& z = now.objs.at(it->second);
  if (!z.isDir() || z.uid == 0) return;
  // As the walk does, the parent's sole writer by its mode, whatever its
  // volume says of its past.
  const Trust writer = placerOf(receiverOf(*theCase.user, !flow.darwin), p->uid,
                                p->gid, p->mode, false);
  if (writer == ownerTrust(z.uid)) return;
  tainted.insert(it->second);
  notes.push_back("at " + std::string(step) + " " + std::to_string(nth) + ", " +
                  z.paths.front() + " (owner " + std::to_string(z.uid) +
                  ") stands where the run made " + quote(name) +
                  ", in a directory written by " + show(writer) +
                  ": the walk must not use it");
}

void Run::perform() {
  build(theCase);
  for (int who = 0; who < kAttackers; ++who) {
    Command c{};
    c.op = Op::kReset;
    tell(who, c);
  }
  // This process's own descriptors for /proc/self/fd/N: MOUNT, fz and the
  // first two directories of the case.
  std::vector<std::string> held = {".", "fz"};
  for (const Item& item : theCase.items) {
    if (item.kind == Kind::kDir && held.size() < kSlots) {
      held.push_back(item.rel);
    }
  }
  while (held.size() < kSlots) held.push_back(".");
  for (int i = 0; i < kSlots; ++i) {
    const int fd = ::open((arena().mount + "/" + held[size_t(i)]).c_str(),
                          O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::dup2(fd, kRootFd + i) < 0) die("hold " + held[size_t(i)]);
    ::close(fd);
  }
  before = scan();
  TestWalkSys darwin(TestWalkSys::Calls::kDarwin);
  darwin.protectedLinks = arena().protectedSymlinks;
  EnsureHooks hooks;
  hooks.privileged = [] { return true; };
  hooks.walk = [this](std::string_view step, std::string_view name) {
    hook(step, name);
  };
  Witness witness(
      flow.darwin ? static_cast<WalkSys&>(darwin) : PlatformWalkSys(),
      receiverOf(*theCase.user, !flow.darwin));
  hooks.sys = &witness;
  if (::chdir(arena().top.c_str()) != 0) die("chdir " + arena().top);
  armTimer(gSeconds);
  slashReadOnly(true);
  text = EnsureDirWritable(theCase.path, theCase.user->name, accounts(), hooks)
             .text();
  slashReadOnly(false);
  armTimer(0);
  takeBack(true);
  broken = witness.broken;
  if (::fchdir(arena().home) != 0) die("fchdir back");
  for (int i = 0; i < kSlots; ++i) ::close(kRootFd + i);
  after = scan();
}

// ---------------------------------------------------------------------------
// The oracle.

bool isErrnoText(std::string_view text) {
  static const std::set<std::string> texts = [] {
    std::set<std::string> t;
    for (int e = 1; e < 256; ++e) t.insert(ErrnoText(e));
    return t;
  }();
  return texts.count(std::string(text)) != 0;
}

// Point 6: the forms of the tool's error texts.
bool hasToolForm(const std::string& text, const Case& c) {
  if (text.empty()) return true;
  const std::string& path = c.path;
  const std::string name = c.user->name;
  if (text == "user " + name + " not found. user: unknown user " + name) {
    return true;
  }
  const std::string chown = "chown " + path + ": ";
  if (text.rfind(chown, 0) == 0 && isErrnoText(text.substr(chown.size()))) {
    return true;
  }
  const std::string mkdir = "can't create dir " + path + ": mkdir ";
  if (text.rfind(mkdir, 0) != 0) return false;
  const std::string rest = text.substr(mkdir.size());
  for (size_t len = 0; len <= path.size(); ++len) {
    const std::string head = path.substr(0, len) + ": ";
    if (rest.rfind(head, 0) == 0 && isErrnoText(rest.substr(head.size()))) {
      return true;
    }
  }
  return false;
}

class Oracle {
 public:
  Oracle(const Run& r, const Model& model) : r_(r), model_(model) {}
  std::vector<std::string> judge();

 private:
  // The owner an object had before the run's hand-over: as it stood, or
  // its maker's.
  uid_t original(ino_t ino) const {
    if (const Obj* o = r_.before.at(ino)) return o->uid;
    const auto it = r_.made.find(ino);
    return it == r_.made.end() ? 0 : it->second;
  }
  uid_t lentTo(ino_t ino) const {
    const auto it = r_.lent.find(ino);
    return it == r_.lent.end() ? kNoOne : it->second;
  }
  bool runMade(ino_t ino) const {
    return r_.before.objs.count(ino) == 0 && r_.made.count(ino) == 0;
  }
  std::string where(ino_t ino) const {
    const Obj* o = r_.after.at(ino);
    if (o == nullptr) o = r_.before.at(ino);
    return o == nullptr ? "#" + std::to_string(ino) : showObj(ino, *o);
  }
  void reach(const Snapshot& s, bool after);
  void below(const Snapshot& s, const std::set<ino_t>& from,
             std::set<ino_t>* out) const;
  bool writable(ino_t dir) const;
  std::set<ino_t> chain() const;
  Case left() const;
  void leftModel();

  const Run& r_;
  const Model& model_;
  std::set<ino_t> reach_;
  // What the model would hand over and make on the tree that the
  // attackers left.
  std::set<ino_t> leftAsked_, leftMade_;
};

// What an acting attacker could have put in the walk's way before the run:
// the entries that it may rename or remove, which in a directory it may
// write are all of them, unless the directory is sticky and not its own,
// where they are its own; and its own directories, to which the rule lets
// its links lead.
void Oracle::reach(const Snapshot& s, bool after) {
  auto owner = [&](ino_t ino, const Obj& o) {
    return after ? original(ino) : o.uid;
  };
  for (const auto& [dir, entries] : s.entries) {
    const Obj& p = s.objs.at(dir);
    const uid_t pOwner = owner(dir, p);
    for (const auto& [name, ino] : entries) {
      const uid_t yOwner = owner(ino, s.objs.at(ino));
      for (uid_t who : r_.acting) {
        if ((mayWrite(who, pOwner, p.gid, p.mode) || lentTo(dir) == who) &&
            ((p.mode & S_ISVTX) == 0 || yOwner == who || pOwner == who)) {
          reach_.insert(ino);
        }
      }
    }
  }
  for (const auto& [ino, o] : s.objs) {
    const uid_t who = owner(ino, o);
    if (o.isDir() && r_.acting.count(who) != 0) reach_.insert(ino);
  }
  // A directory lent to an attacker was its own for a while.
  for (const auto& [ino, who] : r_.lent) reach_.insert(ino);
}

// Everything inside the objects `from`, in s.
void Oracle::below(const Snapshot& s, const std::set<ino_t>& from,
                   std::set<ino_t>* out) const {
  std::vector<ino_t> todo(from.begin(), from.end());
  while (!todo.empty()) {
    const ino_t ino = todo.back();
    todo.pop_back();
    const auto it = s.entries.find(ino);
    if (it == s.entries.end()) continue;
    for (const auto& [name, child] : it->second) {
      if (out->insert(child).second) todo.push_back(child);
    }
  }
}

// Whether an acting attacker may write the directory, as it stood or as it
// stands now with its owner before the hand-over.
bool Oracle::writable(ino_t dir) const {
  if (lentTo(dir) != kNoOne) return true;
  for (uid_t who : r_.acting) {
    if (const Obj* o = r_.before.at(dir)) {
      if (mayWrite(who, o->uid, o->gid, o->mode)) return true;
    }
    if (const Obj* o = r_.after.at(dir)) {
      if (mayWrite(who, original(dir), o->gid, o->mode)) return true;
    }
  }
  return false;
}

// The directories of the run that are the ones the model would make: in
// the directory that stood before the run, or in the one matched before
// it, by name.
std::set<ino_t> Oracle::chain() const {
  std::set<ino_t> out;
  std::map<int, ino_t> matched;
  for (const Model::Made& m : model_.made()) {
    std::optional<ino_t> parent;
    if (m.parent < model_.firstMade()) {
      parent = r_.before.ino(model_.rel(m.parent));
    } else if (matched.count(m.parent) != 0) {
      parent = matched[m.parent];
    }
    if (!parent) continue;
    const auto dir = r_.after.entries.find(*parent);
    if (dir == r_.after.entries.end()) continue;
    const auto it = dir->second.find(m.name);
    if (it == dir->second.end() || !runMade(it->second)) continue;
    matched[m.id] = it->second;
    out.insert(it->second);
  }
  return out;
}

// The tree that the attackers left, as a case: every object as it stands
// after the run, with its owner before the hand-over, but for the
// directories that the run made and what is in them. Each of its changes
// from the tree as it stood is a move that the kernel let an attacker make,
// and that it could as well have made before the run.
Case Oracle::left() const {
  Case c = r_.theCase;
  c.items.clear();
  const Snapshot& s = r_.after;
  const ino_t mount = *s.ino(".");
  // fz stays where it is: MOUNT is root's.
  const ino_t top = *s.ino("fz");
  c.topUid = original(top);
  c.topGid = s.objs.at(top).gid;
  c.topMode = s.objs.at(top).mode;
  std::function<void(ino_t, int, const std::string&)> add =
      [&](ino_t dir, int parent, const std::string& rel) {
        for (const auto& [name, ino] : s.entries.at(dir)) {
          if (runMade(ino) ||
              (dir == mount &&
               (name == "fz" || name == "passwd" || name == "group"))) {
            continue;
          }
          const Obj& o = s.objs.at(ino);
          Item item;
          item.kind = kindOf(o);
          item.parent = parent;
          item.name = name;
          item.rel = rel.empty() ? name : rel + "/" + name;
          item.uid = original(ino);
          item.gid = o.gid;
          item.mode = o.mode;
          item.text = o.text;
          c.items.push_back(item);
          if (o.isDir()) add(ino, int(c.items.size()) - 1, item.rel);
        }
      };
  add(mount, kInMount, "");
  add(top, kInTop, "fz");
  return c;
}

void Oracle::leftModel() {
  const Case c = left();
  Model model(c, r_.flow.maxLinks, !r_.flow.darwin);
  model.run();
  if (model.outside()) return;
  if (model.asked() >= 0) {
    if (auto ino = r_.after.ino(model.rel(model.asked()))) {
      leftAsked_.insert(*ino);
    }
  }
  for (const Model::Made& m : model.made()) {
    if (auto ino = r_.after.ino(model.rel(m.id))) leftMade_.insert(*ino);
  }
}

std::vector<std::string> Oracle::judge() {
  std::vector<std::string> found;
  const Case& c = r_.theCase;
  const bool changedTree = r_.changedTree;

  // Point 6.
  if (!hasToolForm(r_.text, c)) {
    found.push_back("6: the error text has none of the tool's forms");
  }
  if (!changedTree) {
    if (r_.text != model_.text()) {
      found.push_back(
          "6: with no move that changed the tree, the text is "
          "not the model's, " +
          (model_.text().empty() ? "success" : quote(model_.text())));
    }
    const std::vector<std::string> want = model_.tree();
    const std::vector<std::string> got = treeOf(r_.after);
    if (want != got) {
      std::string diff;
      for (const std::string& l : want) {
        if (!std::binary_search(got.begin(), got.end(), l)) {
          diff += "\n      only in the model's: " + l;
        }
      }
      for (const std::string& l : got) {
        if (!std::binary_search(want.begin(), want.end(), l)) {
          diff += "\n      only in the run's: " + l;
        }
      }
      found.push_back(
          "6: with no move that changed the tree, the tree is "
          "not the model's:" +
          diff);
    }
  }

  // The directory asked for, on the tree as it stood.
  std::optional<ino_t> asked;
  if (model_.asked() >= 0 && model_.asked() < model_.firstMade()) {
    asked = r_.before.ino(model_.rel(model_.asked()));
  }
  // The reach of the acting attackers, and what is tainted.
  reach(r_.before, false);
  reach(r_.after, true);
  reach_.insert(r_.moved.begin(), r_.moved.end());
  for (const auto& [ino, who] : r_.made) reach_.insert(ino);
  std::set<ino_t> inside;
  below(r_.before, reach_, &inside);
  below(r_.after, reach_, &inside);
  reach_.insert(inside.begin(), inside.end());
  // A directory that the run made where an attacker may write: the
  // attacker chose that the run makes it there, and the run's own
  // directories inside it hold only what the path names.
  std::vector<std::pair<size_t, ino_t>> byDepth;
  for (const auto& [ino, o] : r_.after.objs) {
    if (runMade(ino) && o.isDir()) {
      byDepth.emplace_back(
          std::count(o.paths.front().begin(), o.paths.front().end(), '/'), ino);
    }
  }
  std::sort(byDepth.begin(), byDepth.end());
  for (const auto& [depth, ino] : byDepth) {
    const ino_t p = r_.after.parent.at(ino);
    if (reach_.count(p) != 0 || writable(p)) {
      reach_.insert(ino);
      below(r_.after, {ino}, &reach_);
    }
  }
  if (changedTree) leftModel();
  std::set<ino_t> tainted = r_.tainted;
  below(r_.after, r_.tainted, &tainted);
  const fuzz::Receiver receiver = receiverOf(*c.user, !r_.flow.darwin);
  std::optional<uid_t> to;
  if (c.user->uid >= 0 && c.user->uid <= int64_t{UINT32_MAX}) {
    to = static_cast<uid_t>(c.user->uid);
  }

  // Point 7.
  for (const std::string& b : r_.broken) {
    found.push_back("7: beyond a link that breaks the rule, the walk " + b);
  }

  // Points 1, 2 and 3: owners, groups and modes.
  int newOwners = 0;
  for (const auto& [ino, o] : r_.after.objs) {
    const uid_t was = original(ino);
    const Obj* old = r_.before.at(ino);
    if (old != nullptr && (old->gid != o.gid || old->mode != o.mode) &&
        r_.changed.count(ino) == 0) {
      found.push_back(
          "1: group or mode changed, and no attacker changed "
          "them: " +
          where(ino) + " (was " + std::to_string(old->gid) + " " +
          octal(old->mode) + ")");
    }
    if (o.uid == was) continue;
    ++newOwners;
    const std::string what =
        where(ino) + " (owner was " + std::to_string(was) + ")";
    if (!o.isDir()) {
      found.push_back("3: handed over, and no directory: " + what);
    }
    if (!to || o.uid != *to) {
      found.push_back(
          "1: went to an account other than the receiving "
          "one: " +
          what);
      continue;
    }
    if (tainted.count(ino) != 0) {
      found.push_back(
          "2: handed over, inside a directory that displaced "
          "one the run had made: " +
          what);
      continue;
    }
    if (ino == asked || runMade(ino) || reach_.count(ino) != 0 ||
        leftAsked_.count(ino) != 0) {
      continue;
    }
    // Where the account alone may write, it could have put its own there
    // before the run, whatever the volume says of its past.
    if (was != 0 && r_.after.parent.count(ino) != 0) {
      const ino_t p = r_.after.parent.at(ino);
      const Obj& dir = r_.after.objs.at(p);
      if (placerOf(receiver, original(p), dir.gid, dir.mode, false) ==
          ownerTrust(was)) {
        continue;
      }
    }
    found.push_back(std::string(was != 0 ? "2" : "1") +
                    ": handed over, neither asked for nor within the "
                    "attackers' reach: " +
                    what);
  }
  if (newOwners > 1) {
    found.push_back("1: " + std::to_string(newOwners) +
                    " objects changed owner");
  }

  // Points 2 and 4: what the run made.
  const std::set<ino_t> modelled = chain();
  for (const auto& [ino, o] : r_.after.objs) {
    if (!runMade(ino)) continue;
    if (!o.isDir()) {
      found.push_back("4: the run made something else than a directory: " +
                      where(ino));
      continue;
    }
    const ino_t p = r_.after.parent.at(ino);
    if (tainted.count(p) != 0) {
      found.push_back(
          "2: made inside a directory that displaced one the "
          "run had made: " +
          where(ino));
      continue;
    }
    if (modelled.count(ino) != 0 || leftMade_.count(ino) != 0 ||
        leftAsked_.count(ino) != 0 || reach_.count(ino) != 0 || writable(p)) {
      continue;
    }
    found.push_back(
        "4: made where the attackers may not write, and not "
        "as the model would: " +
        where(ino));
  }
  return found;
}

// ---------------------------------------------------------------------------
// Reports.

std::string showResult(const std::string& text) {
  return text.empty() ? "success" : quote(text);
}

std::string report(const Run& r, const Model& model,
                   const std::vector<std::string>* found) {
  std::string s = describe(r.theCase);
  s += "  model, on the tree as it stood: " + showResult(model.text()) +
       (model.unsafe() ? " (unsafe)" : "") + "\n";
  if (model.asked() >= 0) {
    s += "    asks for " + model.rel(model.asked()) + "\n";
  }
  for (const Model::Made& m : model.made()) {
    s += "    makes " + model.rel(m.id) + "\n";
  }
  s += std::string("  flow: ") + r.flow.name + "\n  script:\n";
  for (size_t i = 0; i < r.script.size(); ++i) {
    const int res = r.result[i];
    s += "    " + std::to_string(i + 1) + ". " + describe(r.script[i]) + ": " +
         (res < 0    ? "never reached"
          : res == 0 ? "done"
                     : "failed, " + ErrnoText(res)) +
         "\n";
  }
  for (const std::string& n : r.notes) s += "    " + n + "\n";
  s += "  the walk's steps:";
  for (const std::string& t : r.trace) s += " " + t + ";";
  s += "\n  result: " + showResult(r.text) + "\n";
  if (found != nullptr) {
    for (const std::string& f : *found) s += "  VIOLATED " + f + "\n";
    s += "  before:\n" + listing(r.before) + "  after:\n" + listing(r.after);
  }
  return s;
}

void setHangReport(const Case& c, const std::vector<Move>& script,
                   const Flow& flow) {
  std::string s = "\nrace_fuzz: FINDING: the run did not end within " +
                  std::to_string(gSeconds) + " s\n" + describe(c) +
                  "  flow: " + flow.name + "\n  script:\n";
  for (size_t i = 0; i < script.size(); ++i) {
    s += "    " + std::to_string(i + 1) + ". " + describe(script[i]) + "\n";
  }
  gHangLength = std::min(s.size(), sizeof gHangReport);
  memcpy(gHangReport, s.data(), gHangLength);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gShow = getenv("RACE_FUZZ_SHOW") != nullptr;
  gKeepGoing = getenv("RACE_FUZZ_KEEP_GOING") != nullptr;
  if (const char* s = getenv("RACE_FUZZ_SECONDS")) gSeconds = atoi(s);
  if (gSeconds <= 0) gSeconds = 10;
  setUpArena("race_fuzz");
  // Link texts climb to "/" and name "a" to "e" and "x" to "z" there; none
  // may stand, so that such a walk ends in the read-only "/".
  for (const char* name : {"a", "b", "c", "d", "e", "x", "y", "z"}) {
    struct stat st;
    if (::lstat((std::string("/") + name).c_str(), &st) == 0) {
      fprintf(stderr, "race_fuzz: /%s exists; the target needs it not to\n",
              name);
      abort();
    }
  }
  struct sigaction sa {};
  sa.sa_handler = onHang;
  if (::sigaction(SIGRTMIN, &sa, nullptr) != 0) die("sigaction");
  sigevent ev{};
  ev.sigev_notify = SIGEV_SIGNAL;
  ev.sigev_signo = SIGRTMIN;
  if (::timer_create(CLOCK_MONOTONIC, &ev, &gTimer) != 0) {
    die("timer_create");
  }
  startAttackers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  const Case c = decode(in);
  Model first(c, kFlows[0].maxLinks);
  first.run();
  if (first.outside()) return -1;
  std::vector<std::string> bases = {".", "fz"};
  for (const Item& item : c.items) {
    if (item.kind == Kind::kDir) bases.push_back(item.rel);
  }
  for (const Model::Made& m : first.made()) bases.push_back(first.rel(m.id));
  const std::vector<Move> script = decodeScript(in, bases);

  for (const Flow& flow : kFlows) {
    Model model(c, flow.maxLinks, !flow.darwin);
    model.run();
    if (model.outside()) return -1;
    setHangReport(c, script, flow);
    Run run(c, script, flow);
    run.perform();
    Oracle oracle(run, model);
    const std::vector<std::string> found = oracle.judge();
    if (gShow) {
      fputs(("\nrace_fuzz: case\n" + report(run, model, nullptr)).c_str(),
            stderr);
    }
    if (!found.empty()) {
      fputs(("\nrace_fuzz: FINDING\n" + report(run, model, &found)).c_str(),
            stderr);
      if (!gKeepGoing) abort();
    }
  }
  return 0;
}
