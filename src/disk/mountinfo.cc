#include "disk/mountinfo.h"

#include <algorithm>
#include <string>
#include <vector>

namespace fshelper {

namespace {

// Cuts the fields of a line, which the kernel separates by single blanks,
// off its front. Two blanks in a row hold an empty field: a mount source can
// be the empty text.
class Fields {
 public:
  explicit Fields(std::string_view line) : rest_(line) {}

  bool next(std::string_view* field) {
    if (done_) return false;
    size_t end = rest_.find(' ');
    if (end == std::string_view::npos) return rest(field);
    *field = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    return true;
  }

  // Everything that is left, blanks included.
  bool rest(std::string_view* field) {
    if (done_) return false;
    *field = rest_;
    done_ = true;
    return true;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// The kernel writes a blank, tab, newline or backslash in a name, and a '#'
// in a mount source, as a backslash and three octal digits. Only such a
// sequence with a value that fits in a byte is decoded; every other byte,
// including a backslash that begins no such sequence, is kept as it is.
void Unescape(std::string_view in, std::string* out) {
  size_t bs = in.find('\\');
  if (bs == std::string_view::npos) {
    out->assign(in);
    return;
  }
  out->clear();
  out->reserve(in.size());
  size_t done = 0;
  while (bs != std::string_view::npos) {
    out->append(in.data() + done, bs - done);
    if (in.size() - bs >= 4 && in[bs + 1] >= '0' && in[bs + 1] <= '3' &&
        IsOctal(in[bs + 2]) && IsOctal(in[bs + 3])) {
      out->push_back(static_cast<char>((in[bs + 1] - '0') << 6 |
                                       (in[bs + 2] - '0') << 3 |
                                       (in[bs + 3] - '0')));
      done = bs + 4;
    } else {
      out->push_back('\\');
      done = bs + 1;
    }
    bs = in.find('\\', done);
  }
  out->append(in.data() + done, in.size() - done);
}

// The flags named by the items of a comma-separated option list. Linux has
// no counterpart of the other flags, so they are never set.
uint32_t OptionFlags(std::string_view opts) {
  static constexpr struct {
    std::string_view item;
    uint32_t bit;
  } kItems[] = {
      {"ro", kMntRdonly},     {"sync", kMntSynchronous},
      {"noexec", kMntNoexec}, {"nosuid", kMntNosuid},
      {"nodev", kMntNodev},   {"noatime", kMntNoatime},
  };
  uint32_t flags = 0;
  for (;;) {
    size_t comma = opts.find(',');
    std::string_view item = opts.substr(0, comma);
    for (const auto& k : kItems) {
      if (item == k.item) flags |= k.bit;
    }
    if (comma == std::string_view::npos) return flags;
    opts.remove_prefix(comma + 1);
  }
}

}  // namespace

bool ParseMountinfoLine(std::string_view line, PartitionStat* out) {
  // ID, parent ID, major:minor, root, mount point, per-mount options,
  // optional fields up to a lone "-", type, source, super options.
  Fields f(line);
  std::string_view field, mountPoint, mountOpts, type, source, superOpts;
  for (int i = 0; i < 4; ++i) {
    if (!f.next(&field)) return false;
  }
  if (!f.next(&mountPoint) || !f.next(&mountOpts)) return false;
  do {
    if (!f.next(&field)) return false;
  } while (field != "-");
  if (!f.next(&type) || !f.next(&source) || !f.rest(&superOpts)) return false;
  Unescape(source, &out->Device);
  Unescape(mountPoint, &out->Mountpoint);
  Unescape(type, &out->Fstype);
  out->Opts = MountOptionsText(OptionFlags(mountOpts) | OptionFlags(superOpts));
  return true;
}

PartitionList ParseMountinfo(std::string_view text) {
  std::vector<PartitionStat> list;
  list.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) +
               1);
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!ParseMountinfoLine(line, &list.emplace_back())) list.pop_back();
  }
  if (list.empty()) return std::nullopt;
  return list;
}

}  // namespace fshelper
