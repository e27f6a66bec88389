// Runs fs.ensureDirWritable as root, through the walk on descriptors, on a
// small tree that the input describes, and checks the result against the
// model of the walk's rule in ensure_model.h. The walk must give the
// model's error text (or success) and leave the model's tree. When no link
// broke the rule, the plain calls must give the walk's results too.
//
// The tree lives in a tmpfs of a private mount namespace, mounted over a
// root-owned directory such as /mnt that no one else may write, so that an
// absolute path from "/" to the tree passes only directories that root
// trusts (see ensure_model.h for what stands there). The working directory
// is MOUNT/fz; entries are made in it and beside it, in MOUNT.
//
// Of the machine's own "/" the model knows only its owner, its mode and the
// way to MOUNT. A case whose path or links would look up another name in
// "/", make a directory there or hand "/" over is not run. And while the
// tool runs, "/" is read-only in the namespace, so that a walk that goes
// astray fails instead of changing the machine.
//
// Left out: the links of /proc; the other value of fs.protected_symlinks
// (the model follows the machine's setting, which the target leaves
// alone); set-group-ID directories; names too long for the system; and
// anything that changes the tree while the tool runs, which the race
// target and the walk's own tests cover.
//
// The input, read a byte at a time (0 past its end):
//   byte 0: the owner of fz ((b & 3) % 3: root, builder, other) and its
//           mode (b >> 2 & 7, see kModes); the tmpfs is mounted nosuid when
//           the top three bits are all set (b & 0xe0 == 0xe0)
//   byte 1: the user name (b % 8, see kUsers)
//   then:   the path (see decodePath)
//   then:   the number of entries (b % 13), and for each entry three bytes
//           and, for a link, its text (see decodePath): where it is made
//           (b & 0xf0 == 0xf0: in MOUNT, beside fz; else b % the number of
//           directories so far, fz being the first); its name ("a" to "e"
//           by (b & 7) % 5) and kind (b >> 3 & 3: directory, link, link,
//           file); and its owner and mode as for fz, its group being 4343
//           ("shared") when b & 0x20 is set and the owner's number
//           otherwise. An entry whose name is taken in its directory is
//           left out.
//
// Linux only, and only as root: it mounts and makes files that other
// accounts own. Set ENSURE_FUZZ_SHOW=1 to print every case with the
// model's reasoning, and ENSURE_FUZZ_KEEP_GOING=1 to report a disagreement
// without stopping.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "ensure_model.h"
#include "fs/ensure.h"

using namespace fshelper;
using namespace fshelper::fuzz;

namespace {

bool gShow = false;
bool gKeepGoing = false;

// Builds the case's tree afresh and runs EnsureDirWritable on it from the
// working directory, as root, by the walk or by the plain calls.
Outcome runReal(const Case& c, bool walk) {
  build(c);
  if (::chdir(arena().top.c_str()) != 0) die("chdir " + arena().top);
  EnsureHooks hooks;
  hooks.privileged = [walk] { return walk; };
  Outcome out;
  slashReadOnly(true);
  out.text = EnsureDirWritable(c.path, c.user->name, accounts(), hooks).text();
  slashReadOnly(false);
  if (::fchdir(arena().home) != 0) die("fchdir back");
  out.tree = listTree();
  return out;
}

// The lines of a that b lacks.
std::vector<std::string> only(const std::vector<std::string>& a,
                              const std::vector<std::string>& b) {
  std::vector<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(),
                      std::back_inserter(out));
  return out;
}

std::string showText(const std::string& text) {
  return text.empty() ? "success" : quote(text);
}

bool same(const Outcome& a, const Outcome& b) {
  return a.text == b.text && a.tree == b.tree;
}

// Prints a disagreement and stops, unless ENSURE_FUZZ_KEEP_GOING is set.
// `plain`, when given, is what the plain calls did with the same tree: it
// tells which side a disagreement between the walk and the model is on.
void disagree(const char* what, const Case& c, const char* leftName,
              const Outcome& left, const char* rightName, const Outcome& right,
              const Model& model, const Outcome* plain) {
  std::string msg = std::string("\nensure_fuzz: DISAGREEMENT: ") + what + "\n";
  msg += describe(c);
  msg += std::string("  ") + leftName + ": " + showText(left.text) + "\n";
  msg += std::string("  ") + rightName + ": " + showText(right.text) + "\n";
  for (const std::string& line : only(left.tree, right.tree)) {
    msg +=
        std::string("  tree after, only in ") + leftName + ": " + line + "\n";
  }
  for (const std::string& line : only(right.tree, left.tree)) {
    msg +=
        std::string("  tree after, only in ") + rightName + ": " + line + "\n";
  }
  if (plain != nullptr) {
    msg += "  plain calls: " + showText(plain->text) + ", like " +
           (same(*plain, left)    ? leftName
            : same(*plain, right) ? rightName
                                  : "neither") +
           "\n";
  }
  msg += "  the model's reasoning:\n";
  for (const std::string& line : model.notes()) msg += "    " + line + "\n";
  fputs(msg.c_str(), stderr);
  if (!gKeepGoing) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gShow = getenv("ENSURE_FUZZ_SHOW") != nullptr;
  gKeepGoing = getenv("ENSURE_FUZZ_KEEP_GOING") != nullptr;
  setUpArena("ensure_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  const Case c = decode(in);
  Model model(c);
  model.run();
  if (gShow) {
    std::string msg = "\nensure_fuzz: case\n" + describe(c);
    if (model.outside()) {
      msg += "  model: leaves the tmpfs, not run\n";
    } else {
      msg += "  model: " +
             (model.text().empty() ? "success" : quote(model.text())) +
             (model.unsafe() ? " (unsafe)" : "") + "\n";
    }
    for (const std::string& line : model.notes()) msg += "    " + line + "\n";
    fputs(msg.c_str(), stderr);
  }
  // Not run, and not kept in the corpus.
  if (model.outside()) return -1;
  const Outcome expected{model.text(), model.tree()};

  const Outcome walked = runReal(c, true);
  // Without a link that breaks the rule, the plain calls must give the
  // same; they also show which side a disagreement is on.
  // The kernel's own count of links is not quite fixed: a lookup that
  // leaves its lock-free mode part way and starts again keeps the links it
  // had counted, so a path that needs some 30 links now and then fails
  // with "too many levels of symbolic links". A real difference shows every
  // time; such a one is gone on the next try.
  std::optional<Outcome> plain;
  if (!model.unsafe()) {
    plain = runReal(c, false);
    for (int again = 0; again < 4 && !same(*plain, walked); ++again) {
      plain = runReal(c, false);
    }
  }
  if (!same(walked, expected)) {
    disagree("the walk and the model", c, "model", expected, "walk", walked,
             model, plain ? &*plain : nullptr);
  } else if (plain && !same(*plain, walked)) {
    disagree("the plain calls and the walk, where no link broke the rule", c,
             "walk", walked, "plain", *plain, model, nullptr);
  }
  return 0;
}
