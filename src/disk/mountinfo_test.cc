/*
 * Feeds literal mount-table text to the parser, so no result depends on the mounts of the machine
 * that runs it. Well-formed lines sit in one table, which a single loop parses and compares member
 * by member, while lines that must be refused have their own test. The remaining tests pass whole
 * texts to ParseMountinfo and check order, skipping and the absent list.
 */
#include "disk/mountinfo.h"

#include <gtest/gtest.h>

#include <string>

namespace fshelper {
namespace {

struct LineCase {
  const char* name;
  std::string line;
  // Filled by position: mount source, mount point, type, option text.
  PartitionStat want;
};

// A doubled backslash here is a single one in the parsed line. So \134 decodes to 1*64 + 3*8 + 4 =
// 92, a backslash, while \400 would be 256, more than a byte holds, and stays as written. In \0431
// only three digits belong to the escape, which leaves "#1".
const LineCase kLines[] = {
    {"plain",
     "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro",
     {"/dev/sda1", "/", "ext4", "rw"}},
    {"no optional fields",
     "36 35 0:40 / /run rw,nosuid,nodev - tmpfs tmpfs rw,size=4096k",
     {"tmpfs", "/run", "tmpfs", "rw,nosuid,nodev"}},
    {"several optional fields",
     "40 22 0:33 /sub /mnt/b ro shared:1 master:2 propagate_from:3 unbindable "
     "- tmpfs fsh-src rw",
     {"fsh-src", "/mnt/b", "tmpfs", "ro"}},
    {"ro in the super options only",
     "41 22 0:34 / /mnt/c rw - iso9660 /dev/sr0 ro,nojoliet",
     {"/dev/sr0", "/mnt/c", "iso9660", "ro"}},
    {"every flag, in the fixed order",
     "42 22 0:35 / /m ro,nosuid,nodev,noexec,noatime - tmpfs t rw,sync,size=1k",
     {"t", "/m", "tmpfs", "ro,sync,noexec,nosuid,noatime,nodev"}},
    // Words that contain a flag's word, or are only alike, set nothing.
    {"whole items only",
     "43 22 0:36 / /m rw,relatime,nodiratime,lazytime - t s "
     "rw,dirsync,rox,nosync,noatimes,errors=ro",
     {"s", "/m", "t", "rw"}},
    {"escaped blank, tab, newline, backslash and #",
     "44 22 0:37 / /mnt/a\\040b\\011c\\012d\\134e#f rw - tmp\\040fs "
     "src\\040\\0431\\134x rw",
     {"src #1\\x", "/mnt/a b\tc\nd\\e#f", "tmp fs", "rw"}},
    {"escape at the very end",
     "45 22 0:38 / /m\\040 rw - t s\\134 rw",
     {"s\\", "/m ", "t", "rw"}},
    // Only a backslash with three octal digits that make a byte is an
    // escape; the rest stays as written.
    {"not escapes",
     "46 22 0:39 / /m\\09x\\400\\8\\\\01 rw - t \\04 rw",
     {"\\04", "/m\\09x\\400\\8\\\\01", "t", "rw"}},
    {"bytes that are not UTF-8",
     "47 22 0:40 / /m/\xff\xed\xa0\x80\xc3\xa9 rw - tmpfs s rw",
     {"s", "/m/\xff\xed\xa0\x80\xc3\xa9", "tmpfs", "rw"}},
    {"empty mount source",
     "48 22 0:41 / /e rw,relatime - tmpfs  rw,size=4k",
     {"", "/e", "tmpfs", "rw"}},
    {"empty super options",
     "49 22 0:42 / /e ro - tmpfs s ",
     {"s", "/e", "tmpfs", "ro"}},
    // The highest digits, an escape right after "/" and one at the start of
    // a field.
    {"escapes with 3 and 7, after a slash, first in a field",
     "50 22 0:43 / /\\047\\377 rw - t \\101 rw",
     {"A", "/'\xff", "t", "rw"}},
    {"two octal digits and a letter",
     "51 22 0:44 / /m\\04x rw - t s rw",
     {"s", "/m\\04x", "t", "rw"}},
};

TEST(ParseMountinfoLineTest, Fields) {
  for (const LineCase& c : kLines) {
    // A record that holds text already is overwritten, not added to.
    PartitionStat p{"old\\", "old\\", "old\\", "old\\"};
    // Stops at the first refused line, because the record is unspecified after a false return and
    // comparing it would mean nothing.
    ASSERT_TRUE(ParseMountinfoLine(c.line, &p)) << c.name;
    EXPECT_EQ(p.Device, c.want.Device) << c.name;
    EXPECT_EQ(p.Mountpoint, c.want.Mountpoint) << c.name;
    EXPECT_EQ(p.Fstype, c.want.Fstype) << c.name;
    EXPECT_EQ(p.Opts, c.want.Opts) << c.name;
  }
}

// The lines run out of fields at different points. The one ending in "/dev/sda1" has no blank
// after the source, so no super options field exists; with a trailing blank that field would be
// present but empty, and the line accepted.
TEST(ParseMountinfoLineTest, Malformed) {
  const char* lines[] = {
      "",
      "22 1 8:1 / / rw",
      "22 1 8:1 / / rw shared:1 ext4 /dev/sda1 rw",
      "22 1 8:1 / / rw -",
      "22 1 8:1 / / rw - ext4",
      "22 1 8:1 / / rw - ext4 /dev/sda1",
      // The separator is a whole field, not part of one.
      "22 1 8:1 / / rw x- ext4 /dev/sda1 rw",
  };
  for (const char* line : lines) {
    PartitionStat p;
    EXPECT_FALSE(ParseMountinfoLine(line, &p)) << line;
  }
}

TEST(ParseMountinfoTest, KeepsOrderAndSkipsMalformedLines) {
  // The text is split at real line breaks before names are decoded, so the \012 in a mount point
  // does not end its line. The last line has no line break and still counts, and both mounts on
  // /mnt are kept.
  PartitionList list = ParseMountinfo(
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "garbage\n"
      "\n"
      "23 22 0:5 / /mnt\\012x rw - tmpfs b rw\n"
      "24 22 0:6 / /mnt rw - tmpfs c rw\n"
      "25 24 0:6 / /mnt rw - tmpfs d ro");
  ASSERT_TRUE(list);
  std::vector<std::string> got;
  for (const PartitionStat& p : *list) {
    got.push_back(p.Device + "|" + p.Mountpoint + "|" + p.Opts);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"/dev/sda1|/|rw", "b|/mnt\nx|rw",
                                           "c|/mnt|rw", "d|/mnt|ro"}));
}

TEST(ParseMountinfoTest, NoEntryIsAbsent) {
  // The empty text never enters the parsing loop, and the others drop each line they try; both
  // ways must end in an absent list, not an empty one.
  for (const char* text : {"", "\n", "garbage\nmore garbage\n"}) {
    EXPECT_FALSE(ParseMountinfo(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace fshelper
