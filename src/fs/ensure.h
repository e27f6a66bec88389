// fs.ensureDirWritable: create a directory with its parents and hand it to an
// account.
#ifndef FSHELPER_FS_ENSURE_H_
#define FSHELPER_FS_ENSURE_H_

#include <cstddef>
#include <functional>
#include <string_view>

#include "fs/utils/access_unix.h"
#include "internal/error.h"

namespace fshelper {

// What EnsureDirWritable consults besides the accounts; tests replace it.
struct EnsureHooks {
  // Whether to walk the path on descriptors by the link rule (see
  // fs/utils/dirwalk.h). Empty means: when the process has root's powers
  // (RunsWithRootPowers).
  std::function<bool()> privileged;
  // Passed to the walk.
  WalkHook walk;
  // The walk's system calls; null means this platform's own. Tests pass
  // ones that behave as macOS's do, or that set a kernel setting.
  WalkSys* sys = nullptr;
};

// Creates dirPath and its missing parents with mode 0755 under the umask,
// then, when userName is not empty, makes that account the owner of dirPath
// alone. Whatever existed keeps its mode and contents, and parents created
// before a failure stay. A failure to create is wrapped as
// "can't create dir PATH: CAUSE"; a failed hand-over is returned unchanged.
//
// Run with root's powers, it creates and hands over on descriptors, by the
// walk's link rule: nothing is created beyond a link that breaks the rule
// ("mkdir PART: permission denied", PART ending at the link), nothing is
// handed over through one ("chown PATH: permission denied"), and the
// hand-over lands on the directory that this run created or found, whatever
// is renamed or swapped meanwhile. Each such refusal carries its reason
// (Error::why), which names the entry, who could have placed it and the
// rule, for the trace; the text stays the plain calls'. The account is
// looked up before the walk, since the rule trusts its own directories; its
// errors still come after creation. Without links that break the rule the
// results are those of the plain calls, but where the walk may not open a
// directory that the plain calls pass through.
Error EnsureDirWritable(std::string_view dirPath, std::string_view userName,
                        const AccountSources& accounts = {},
                        const EnsureHooks& hooks = {});

// The leading part of path that holds its last element, without the "/"
// between them; empty when there is none. Trailing "/" characters are not an
// element: "a/b//c/" gives "a/b/", "/data" and "data/" give nothing.
std::string_view ParentPart(std::string_view path);

// The error that the plain calls give for a part of a path before any
// lookup, or 0. The part ends at end and its element is name (without
// "/"); nul is where the path's first NUL byte stands (npos for none).
// Refused are a NUL byte inside the part, at which the C interface would
// cut the name, a part too long for the system, which a walk by
// descriptors would otherwise accept, and the empty relative path.
int RefusedPart(size_t end, size_t nul, bool absolute, std::string_view name);

}  // namespace fshelper

#endif  // FSHELPER_FS_ENSURE_H_
