#include "fs/utils/privileges.h"

namespace fshelper {

bool HoldsPowersPastTheAccount(uid_t euid, bool queryFailed,
                               uint64_t effective) {
  return euid == 0 || queryFailed ||
         (effective & kCapabilitiesPastTheAccount) != 0;
}

Error GiveUpLentPowers(PrivilegeSys& sys) {
  if (!sys.secureExecution()) return Error();
  const uid_t uid = sys.realUser();
  const gid_t gid = sys.realGroup();
  // Root that starts a copy lent other ids keeps root's own powers, as a
  // plain copy would; anyone else keeps none of the file's.
  const bool capabilities = uid != 0;
  Error err = sys.resetGroupIds(gid);
  if (!err) err = sys.resetUserIds(uid);
  if (!err && capabilities) err = sys.dropCapabilities();
  if (!err) err = sys.checkDropped(uid, gid, capabilities);
  if (!err) return Error();
  return Error::Wrap(
      "can't give up the privileges of a set-user-ID, set-group-ID or "
      "file-capability binary: %w",
      {}, err);
}

}  // namespace fshelper
