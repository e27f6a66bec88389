// The binding to the real getfsstat and statfs of macOS.
#include <sys/mount.h>
#include <sys/param.h>

#include <cerrno>
#include <cstddef>

#include "disk/disk.h"
#include "disk/disk_darwin.h"
#include "disk/disk_sys.h"

namespace fshelper {

// The portable decoder reads records at these offsets; a system header with
// another layout must not build.
static_assert(sizeof(struct statfs) == darwin::kStatfsSize);
static_assert(offsetof(struct statfs, f_flags) == darwin::kFlagsOffset);
static_assert(sizeof(statfs::f_flags) == 4);
static_assert(offsetof(struct statfs, f_fstypename) ==
              darwin::kFstypenameOffset);
static_assert(sizeof(statfs::f_fstypename) == darwin::kFstypenameSize);
static_assert(offsetof(struct statfs, f_mntonname) == darwin::kMntonnameOffset);
static_assert(sizeof(statfs::f_mntonname) == darwin::kMntonnameSize);
static_assert(offsetof(struct statfs, f_mntfromname) ==
              darwin::kMntfromnameOffset);
static_assert(sizeof(statfs::f_mntfromname) == darwin::kMntfromnameSize);
static_assert(MNT_WAIT == darwin::kMntWait);

static_assert(MNT_RDONLY == kMntRdonly);
static_assert(MNT_SYNCHRONOUS == kMntSynchronous);
static_assert(MNT_NOEXEC == kMntNoexec);
static_assert(MNT_NOSUID == kMntNosuid);
static_assert(MNT_NODEV == kMntNodev);
static_assert(MNT_UNION == kMntUnion);
static_assert(MNT_ASYNC == kMntAsync);
static_assert(MNT_DONTBROWSE == kMntDontbrowse);
static_assert(MNT_AUTOMOUNTED == kMntAutomounted);
static_assert(MNT_JOURNALED == kMntJournaled);
static_assert(MNT_MULTILABEL == kMntMultilabel);
static_assert(MNT_NOATIME == kMntNoatime);

Error SysStatfs(const char* path, StatfsBlocks* out) {
  struct statfs st = {};
  if (::statfs(path, &st) != 0) return Error::Errno(errno);
  out->blockSize = static_cast<uint64_t>(st.f_bsize);
  out->blocks = static_cast<uint64_t>(st.f_blocks);
  out->availBlocks = static_cast<uint64_t>(st.f_bavail);
  return Error();
}

Result<PartitionList> PartitionsWithContext(const Context&, bool) {
  // The buffer comes from operator new, which aligns it for any record.
  return darwin::PartitionsFromGetfsstat([](void* buf, int bufsize, int mode) {
    return ::getfsstat(static_cast<struct statfs*>(buf), bufsize, mode);
  });
}

}  // namespace fshelper
