/*
 * Checks the JSON of the disk listing in two ways. Hand-made records must give one exact text,
 * while a real run, whose entries differ by machine, is checked only for its shape. That run
 * prints into a printer that records the text and returns a preset error, so one call shows both
 * what was printed and what came back.
 */
#include "fs/disks.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace fshelper {
namespace {

TEST(DiskInfoJsonTest, KeysInOrderAlsoWhenEmpty) {
  std::optional<std::vector<DiskInfo>> list(std::in_place);
  list->push_back({"/dev/disk3s1s1", 215822974976, "apfs", 494384795648, "/",
                   "ro,journaled"});
  list->push_back({"", 0, "", 0, "/Volumes/Photos & Video", ""});
  EXPECT_EQ(EncodeJson(list),
            R"([{"device":"/dev/disk3s1s1","freeSize":215822974976,)"
            R"("fileSystem":"apfs","fullSize":494384795648,"mount":"/",)"
            R"("advancedInfo":"ro,journaled"},)"
            R"({"device":"","freeSize":0,"fileSystem":"","fullSize":0,)"
            R"("mount":"/Volumes/Photos \u0026 Video","advancedInfo":""}])");
  list.reset();
  EXPECT_EQ(EncodeJson(list), "null");
}

class CapturingPrinter : public Printer {
 public:
  Error Json(JsonValue data) override {
    texts.push_back(EncodeJson(data));
    return result;
  }
  std::vector<std::string> texts;
  Error result;
};

// Runs against this machine's own mount table, which always holds "/".
TEST(DisksTest, PrintsOnceAndPassesTheWriteErrorOn) {
  CapturingPrinter p;
  p.result = Error::New("write /dev/stdout: broken pipe");
  Error err = Disks(false, p);
  EXPECT_EQ(err.text(), "write /dev/stdout: broken pipe");
  // Must hold before texts[0] is read below. There, rfind with position 0 can match only at the
  // very start, which makes it a prefix check.
  ASSERT_EQ(p.texts.size(), 1u);
  EXPECT_EQ(p.texts[0].rfind("[{\"device\":", 0), 0u) << p.texts[0];
  EXPECT_NE(p.texts[0].find("\"mount\":\"/\","), std::string::npos);
  EXPECT_EQ(p.texts[0].back(), ']');
}

}  // namespace
}  // namespace fshelper
