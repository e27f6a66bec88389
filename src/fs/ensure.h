// fs.ensureDirWritable: create a directory with its parents and hand it to an
// account.
#ifndef FSHELPER_FS_ENSURE_H_
#define FSHELPER_FS_ENSURE_H_

#include <string_view>

#include "fs/utils/access_unix.h"
#include "internal/error.h"

namespace fshelper {

// Creates dirPath and its missing parents with mode 0755 under the umask,
// then, when userName is not empty, makes that account the owner of dirPath
// alone. Whatever existed keeps its mode and contents, and parents created
// before a failure stay. A failure to create is wrapped as
// "can't create dir PATH: CAUSE"; a failed hand-over is returned unchanged.
Error EnsureDirWritable(std::string_view dirPath, std::string_view userName,
                        const AccountSources& accounts = {});

// The leading part of path that holds its last element, without the "/"
// between them; empty when there is none. Trailing "/" characters are not an
// element: "a/b//c/" gives "a/b/", "/data" and "data/" give nothing.
std::string_view ParentPart(std::string_view path);

}  // namespace fshelper

#endif  // FSHELPER_FS_ENSURE_H_
