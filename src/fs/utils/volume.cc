#include "fs/utils/volume.h"

#include <string>
#include <vector>

namespace fshelper {

namespace {

constexpr uid_t kNobodyInParticular = static_cast<uid_t>(-1);

// The fields of one mountinfo line, which the kernel separates by single
// blanks.
std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const size_t blank = line.find(' ');
    fields.push_back(line.substr(0, blank));
    if (blank == std::string_view::npos) return fields;
    line.remove_prefix(blank + 1);
  }
}

// Plain decimal digits that fit a user id, other than the (uid_t)-1 that
// means no one.
std::optional<uid_t> userId(std::string_view digits) {
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v >= kNobodyInParticular) return std::nullopt;
  return static_cast<uid_t>(v);
}

}  // namespace

uid_t VolumeTrust(const Volume& v) {
  if (v.ignoresOwners) return kNobodyInParticular;
  if (v.grantsNoPrivileges && v.mountedBy == 0) return kNobodyInParticular;
  return v.mountedBy;
}

namespace darwin {

Volume VolumeFromStatfs(uint32_t flags, uid_t owner) {
  Volume v;
  v.ignoresOwners = (flags & kMntIgnoreOwnership) != 0;
  const bool local = (flags & kMntLocal) != 0;
  v.grantsNoPrivileges =
      (flags & kMntNosuid) != 0 || (flags & kMntQuarantine) != 0 || !local;
  // What stands on a network volume was placed by its server and its other
  // clients, and SMB shows every file as the mounting account's: the
  // account that mounted it speaks for none of it.
  v.mountedBy = local ? owner : 0;
  return v;
}

}  // namespace darwin

Volume LinuxVolumeFromStatfs(long type, unsigned long flags,
                             std::optional<uid_t> fuseUser) {
  Volume v;
  if (type == kLinuxProcSuperMagic || type == kLinuxSysfsMagic) return v;
  v.grantsNoPrivileges = (flags & kLinuxStNosuid) != 0;
  if (v.grantsNoPrivileges && type == kLinuxFuseSuperMagic && fuseUser) {
    v.mountedBy = *fuseUser;
  }
  return v;
}

// A line reads: mount ID, parent ID, major:minor, root, mount point, mount
// options, optional fields, "-", type, source, super options.
std::optional<uid_t> LinuxFuseMountUser(std::string_view mountinfo,
                                        uint64_t mountId) {
  const std::string id = std::to_string(mountId);
  while (!mountinfo.empty()) {
    const size_t lf = mountinfo.find('\n');
    const std::string_view line = mountinfo.substr(0, lf);
    mountinfo.remove_prefix(lf == std::string_view::npos ? mountinfo.size()
                                                         : lf + 1);
    const std::vector<std::string_view> f = fieldsOf(line);
    if (f.empty() || f[0] != id) continue;
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 3 >= f.size()) return std::nullopt;
    const std::string_view type = f[dash + 1];
    if (type != "fuse" && type != "fuseblk" && type.rfind("fuse.", 0) != 0 &&
        type.rfind("fuseblk.", 0) != 0) {
      return std::nullopt;
    }
    std::string_view opts = f[dash + 3];
    for (;;) {
      const size_t comma = opts.find(',');
      const std::string_view opt = opts.substr(0, comma);
      if (opt.rfind("user_id=", 0) == 0) return userId(opt.substr(8));
      if (comma == std::string_view::npos) return std::nullopt;
      opts.remove_prefix(comma + 1);
    }
  }
  return std::nullopt;
}

}  // namespace fshelper
