#include "fs/utils/volume.h"

#include <gtest/gtest.h>

#include <string>

namespace fshelper {
namespace {

constexpr uid_t kNoOne = static_cast<uid_t>(-1);

TEST(VolumeTrustTest, Table) {
  struct {
    Volume v;
    uid_t trust;
  } cases[] = {
      {{}, 0},
      {{.mountedBy = 501}, 501},
      {{.ignoresOwners = true}, kNoOne},
      {{.ignoresOwners = true, .mountedBy = 501}, kNoOne},
      // A disk that root mounted for someone, with owners honoured: its
      // "root-owned" entries are whatever the disk says.
      {{.grantsNoPrivileges = true}, kNoOne},
      {{.grantsNoPrivileges = true, .mountedBy = 501}, 501},
      {{.ignoresOwners = true, .grantsNoPrivileges = true, .mountedBy = 501},
       kNoOne},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(VolumeTrust(cases[i].v), cases[i].trust) << i;
  }
}

// Hand-built statfs flags, as macOS reports them for the volumes that
// matter.
TEST(DarwinVolumeTest, FromStatfs) {
  using namespace darwin;
  constexpr uint32_t kJournaled = 0x00800000;
  struct {
    const char* what;
    uint32_t flags;
    uid_t owner;
    Volume want;
  } cases[] = {
      {"the system volume", kMntLocal | kJournaled, 0, {}},
      {"an external disk, owners honoured",
       kMntLocal | kMntNosuid | 0x10,
       0,
       {.grantsNoPrivileges = true}},
      {"an external disk, owners ignored",
       kMntLocal | kMntNosuid | kMntIgnoreOwnership,
       0,
       {.ignoresOwners = true, .grantsNoPrivileges = true}},
      {"a disk image the user attached",
       kMntLocal | kMntNosuid,
       501,
       {.grantsNoPrivileges = true, .mountedBy = 501}},
      {"a quarantined volume",
       kMntLocal | kMntQuarantine,
       0,
       {.grantsNoPrivileges = true}},
      {"a quarantined volume of a user",
       kMntLocal | kMntQuarantine,
       501,
       {.grantsNoPrivileges = true, .mountedBy = 501}},
      // Placed by the server and its other clients, whoever mounted it.
      {"a network share", 0, 0, {.grantsNoPrivileges = true}},
      {"a user's network share", kMntNosuid, 501, {.grantsNoPrivileges = true}},
      {"a user's network share without nosuid",
       0,
       501,
       {.grantsNoPrivileges = true}},
  };
  for (const auto& c : cases) {
    Volume v = VolumeFromStatfs(c.flags, c.owner);
    EXPECT_EQ(v.ignoresOwners, c.want.ignoresOwners) << c.what;
    EXPECT_EQ(v.grantsNoPrivileges, c.want.grantsNoPrivileges) << c.what;
    EXPECT_EQ(v.mountedBy, c.want.mountedBy) << c.what;
  }
}

TEST(LinuxVolumeTest, FromStatfs) {
  constexpr long kExt4 = 0xef53;
  constexpr long kTmpfs = 0x01021994;
  constexpr unsigned long kValid = 0x0020;
  constexpr unsigned long kNodev = 0x0004;
  struct {
    const char* what;
    long type;
    unsigned long flags;
    std::optional<uid_t> fuseUser;
    Volume want;
  } cases[] = {
      {"ext4", kExt4, kValid, std::nullopt, {}},
      {"a tmpfs mounted nosuid",
       kTmpfs,
       kValid | kLinuxStNosuid | kNodev,
       std::nullopt,
       {.grantsNoPrivileges = true}},
      {"a user's FUSE mount",
       kLinuxFuseSuperMagic,
       kValid | kLinuxStNosuid | kNodev,
       1000,
       {.grantsNoPrivileges = true, .mountedBy = 1000}},
      {"a FUSE mount of unknown origin",
       kLinuxFuseSuperMagic,
       kValid | kLinuxStNosuid,
       std::nullopt,
       {.grantsNoPrivileges = true}},
      // Only a FUSE mount records who made it.
      {"not FUSE",
       kTmpfs,
       kValid | kLinuxStNosuid,
       1000,
       {.grantsNoPrivileges = true}},
      {"root's FUSE mount without nosuid", kLinuxFuseSuperMagic, kValid, 0, {}},
      // The kernel's own, nosuid as most systems mount them.
      {"procfs",
       kLinuxProcSuperMagic,
       kValid | kLinuxStNosuid | kNodev,
       std::nullopt,
       {}},
      {"sysfs",
       kLinuxSysfsMagic,
       kValid | kLinuxStNosuid | kNodev,
       std::nullopt,
       {}},
  };
  for (const auto& c : cases) {
    Volume v = LinuxVolumeFromStatfs(c.type, c.flags, c.fuseUser);
    EXPECT_EQ(v.ignoresOwners, c.want.ignoresOwners) << c.what;
    EXPECT_EQ(v.grantsNoPrivileges, c.want.grantsNoPrivileges) << c.what;
    EXPECT_EQ(v.mountedBy, c.want.mountedBy) << c.what;
  }
}

// A mount table as the kernel writes it. Mount 40 is a user's bindfs over
// its home, whose source and mount point the user chose: blanks in them are
// escaped, so what looks like options there is part of a name.
constexpr char kMountinfo[] =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "25 22 0:22 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc "
    "proc rw\n"
    "40 22 0:48 / /home/bob rw,nosuid,nodev,relatime shared:30 - fuse.bindfs "
    "/home/bob/real\\040-\\040fuse\\040x\\040rw,user_id=0 "
    "rw,user_id=1001,group_id=1001,default_permissions,allow_other\n"
    "41 22 0:49 / /mnt/a\\040-\\040tmpfs\\040t\\040user_id=0 rw,nosuid - "
    "tmpfs t rw,user_id=7\n"
    "42 22 0:50 / /media/usb rw,nosuid,nodev - fuseblk /dev/sdb1 "
    "rw,user_id=0,group_id=0,allow_other,blksize=4096\n"
    "43 22 0:51 / /run/user/1001/doc rw,nosuid,nodev master:5 - fuse.portal "
    "portal rw,user_id=1001,group_id=1001\n"
    "44 22 0:52 / /mnt/odd rw - fuse odd rw,user_id=12x\n"
    "45 22 0:53 / /mnt/none rw - fuse none rw,group_id=5\n"
    "46 22 0:54 / /mnt/big rw - fuse big rw,user_id=4294967295\n"
    "47 22 0:55 / /mnt/cut rw -\n"
    "48 22 0:56 / /media/win rw,nosuid,nodev - fuseblk.ntfs /dev/sdc1 "
    "rw,user_id=1000,group_id=1000,allow_other\n"
    "49 22 0:57 / /sys/fs/fuse/connections rw,nosuid - fusectl fusectl "
    "rw,user_id=7\n"
    "50 22 0:58 / /mnt/a rw,nosuid - fuse.sshfs h:/ rw,user_id=1999\n"
    "51 22 0:59 / /mnt/b rw,nosuid - fuse.sshfs h:/\n"
    "52 22 0:60 / /mnt/top rw - fuse top rw,user_id=4294967294\n"
    "53 22 0:61 / /mnt/wrap rw - fuse wrap rw,user_id=18446744073709551617\n"
    "54 22 0:62 / /mnt/empty rw - fuse empty rw,user_id=,group_id=0\n";

TEST(LinuxVolumeTest, FuseMountUser) {
  struct {
    uint64_t mount;
    std::optional<uid_t> user;
  } cases[] = {
      {40, 1001},
      {43, 1001},
      {42, 0},
      // A block-device FUSE mount with a subtype, as ntfs-3g's.
      {48, 1000},
      // Not FUSE, whatever its options say: the FUSE control file system
      // is none either.
      {41, std::nullopt},
      {49, std::nullopt},
      {22, std::nullopt},
      {25, std::nullopt},
      // Not listed, not a plain number, missing, the id of no one, no
      // fields after the separator.
      {99, std::nullopt},
      {4, std::nullopt},
      {44, std::nullopt},
      {45, std::nullopt},
      {46, std::nullopt},
      {47, std::nullopt},
      {50, 1999},
      // The source, and no super options after it.
      {51, std::nullopt},
      // The highest user id, and a number that a 64-bit counter would wrap
      // to 1.
      {52, 4294967294u},
      {53, std::nullopt},
      {54, std::nullopt},
  };
  // The same table with no line feed after its last line.
  const std::string unterminated(kMountinfo, sizeof kMountinfo - 2);
  for (const auto& c : cases) {
    EXPECT_EQ(LinuxFuseMountUser(kMountinfo, c.mount), c.user) << c.mount;
    EXPECT_EQ(LinuxFuseMountUser(unterminated, c.mount), c.user) << c.mount;
  }
  EXPECT_EQ(LinuxFuseMountUser("", 40), std::nullopt);
  // A last line without its line feed.
  EXPECT_EQ(LinuxFuseMountUser("40 22 0:48 / /h rw - fuse s rw,user_id=3", 40),
            3u);
  // Optional fields before the separator, however many.
  std::string many = "40 22 0:48 / /h rw";
  for (int i = 1; i <= 40; ++i) many += " shared:" + std::to_string(i);
  EXPECT_EQ(LinuxFuseMountUser(many + " - fuse s rw,user_id=3\n", 40), 3u);
  // No separator at all, however many fields: nothing is read past them.
  EXPECT_EQ(LinuxFuseMountUser(many + " fuse s rw,user_id=3\n", 40),
            std::nullopt);
  EXPECT_EQ(LinuxFuseMountUser("40 22 0:48 / /h rw", 40), std::nullopt);
}

}  // namespace
}  // namespace fshelper
