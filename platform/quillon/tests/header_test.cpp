// The bounded record reads of quillon.h: a word or pointer that does not lie
// wholly inside the record reads as 0 / NULL, whatever the offset.
#include <gtest/gtest.h>

#include <vector>

#include "quillon.h"

namespace {

TEST(RecordReads, WordsInsideTheRecordOnly) {
  const uint8_t record[12] = {1, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF};
  struct Case {
    size_t size, offset;
    uint32_t word;
  } cases[] = {
      {12, 0, 1},          {12, 4, 0x12345678}, {12, 8, 0xFFFFFFFF}, {12, 9, 0},
      {12, 12, 0},         {12, 1000, 0},       {7, 4, 0},           {8, 4, 0x12345678},
      {0, 0, 0},           {12, SIZE_MAX, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(HVXRecordWord(record, c.size, c.offset), c.word) << c.size << " " << c.offset;
  EXPECT_EQ(HVXRecordWord(nullptr, 12, 0), 0u);
}

TEST(RecordReads, PointersInsideTheRecordOnly) {
  int target = 0;
  GeneralEventRecord general{};
  general.Pointer = &target;
  EXPECT_EQ(HVXRecordPointer(&general, sizeof general, offsetof(GeneralEventRecord, Pointer)),
            &target);
  EXPECT_EQ(HVXRecordPointer(&general, 47, 40), nullptr);
  EXPECT_EQ(HVXRecordPointer(&general, 44, 40), nullptr);
  EXPECT_EQ(HVXRecordPointer(nullptr, 560, 40), nullptr);
  // An unaligned pointer field (a record copied to an odd address) reads alike.
  std::vector<uint8_t> odd(sizeof general + 1);
  memcpy(odd.data() + 1, &general, sizeof general);
  EXPECT_EQ(HVXRecordPointer(odd.data() + 1, sizeof general, 40), &target);
}

}  // namespace
