#include "fs/utils/privileges.h"

#include <sys/stat.h>

namespace fshelper {

bool HoldsPowersPastTheAccount(uid_t euid, bool queryFailed,
                               uint64_t effective) {
  return euid == 0 || queryFailed ||
         (effective & kCapabilitiesPastTheAccount) != 0;
}

Surrender WhatTheFileLent(const Credentials& c,
                          const std::optional<ExecutedFile>& file) {
  Surrender s;
  if (file) {
    if ((file->mode & S_ISUID) != 0 && file->uid == c.euid &&
        c.euid != c.ruid) {
      s.uid = c.ruid;
    }
  } else if (c.euid != c.ruid) {
    s.uid = c.ruid != 0 ? c.ruid : c.euid;
  }
  if (file && file->uid == 0) {
    if ((file->mode & S_ISGID) != 0 && file->gid == c.egid &&
        c.egid != c.rgid) {
      s.gid = c.rgid;
    }
  } else if (c.egid != c.rgid) {
    s.gid = c.rgid;
  }
  s.capabilities = s.uid.value_or(c.euid) != 0 || c.rootWithoutPowers;
  return s;
}

Error GiveUpLentPowers(PrivilegeSys& sys) {
  if (!sys.secureExecution()) return Error();
  const Surrender s = WhatTheFileLent(sys.credentials(), sys.executedFile());
  Error err;
  if (s.gid) err = sys.resetGroupIds(*s.gid);
  if (!err && s.uid) err = sys.resetUserIds(*s.uid);
  if (!err && s.capabilities) err = sys.dropCapabilities();
  if (!err) err = sys.checkDropped(s);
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
