#include "fs/utils/privileges.h"

#include <algorithm>
#include <cerrno>

namespace fshelper {

bool HoldsPowersPastTheAccount(uid_t euid, bool queryFailed,
                               uint64_t effective) {
  return euid == 0 || queryFailed ||
         (effective & kCapabilitiesPastTheAccount) != 0;
}

Surrender WhatTheFileLent(const Credentials& c) {
  Surrender s;
  if (c.euid != c.ruid) s.uid = c.ruid != 0 ? c.ruid : c.euid;
  if (c.egid != c.rgid) s.gid = c.rgid;
  s.capabilities = s.uid.value_or(c.euid) != 0 || c.rootWithoutPowers;
  return s;
}

namespace {

// Fails if the group `former` is still in one of the slots: the ids read
// as given up, yet every access check would still count the process a
// member of the group that it was lent.
Error formerGroupGone(PrivilegeSys& sys, gid_t former) {
  const Result<std::vector<gid_t>> groups = sys.groupSlots();
  if (groups.err) return groups.err;
  const std::vector<gid_t>& g = groups.value;
  if (std::find(g.begin(), g.end(), former) == g.end()) {
    return Error();
  }
  return Error::Wrap("%s: %w", {"getgroups"}, Error::Errno(EPERM));
}

}  // namespace

Error GiveUpLentPowers(PrivilegeSys& sys) {
  if (!sys.secureExecution()) return Error();
  const Result<Credentials> ids = sys.credentials();
  const Credentials& c = ids.value;
  const Surrender s = WhatTheFileLent(c);
  Error err = ids.err;
  if (!err && s.gid) err = sys.resetGroupIds(*s.gid);
  if (!err && s.uid) err = sys.resetUserIds(*s.uid);
  if (!err && s.capabilities) err = sys.dropCapabilities();
  if (!err) err = sys.checkDropped(s);
  // Root may take any group back, and keeps root's powers anyway.
  if (!err && s.gid && s.uid.value_or(c.euid) != 0) {
    err = formerGroupGone(sys, c.egid);
  }
  if (!err) return Error();
  // For the person who reads the trace; the wrap below keeps it.
  err = err.withWhy(
      "this copy of fshelper was started set-user-ID, set-group-ID or with "
      "file capabilities, and what its file lent it could not be given up; "
      "it would act for whoever starts it with powers that they may not "
      "hold, so it stops before it touches anything (see fshelper(1), "
      "SECURITY)");
  return Error::Wrap(
      "can't give up the privileges of a set-user-ID, set-group-ID or "
      "file-capability binary: %w",
      {}, err);
}

}  // namespace fshelper
