// The directory error texts: which codes have rows, the two texts the tool
// shows, the negative server bytes that repeat their 0x89xx row, and every
// code libdxb returns.
#include "dserrortext.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <string>

namespace {

constexpr const char* kNone = "No description";

bool HasRow(int code) { return std::string(DSErrorText(code)) != kNone; }

TEST(DSErrorText, WalkFindsExactlyTheTableCodes) {
  int found = 0;
  for (int code = -1000; code <= 0x100000; ++code) found += HasRow(code);
  EXPECT_EQ(found, 583);
}

TEST(DSErrorText, RowsAndGaps) {
  EXPECT_STREQ(DSErrorText(0), "Success");
  EXPECT_STREQ(DSErrorText(-1), "Many OS errors are originally case 0xFF.");
  for (int code : {-654, -653, -702, -601, -354, -301, -106, -23, -7, -5, 64, 1026, 0x77A1, 0x88FF, 0x8901, 0xFFFFF})
    EXPECT_TRUE(HasRow(code)) << code;
  for (int code : {-327, -6, -2, -3, -4, -703, -600, 123456, 0x100000, INT32_MIN, INT32_MAX, 0x89E0, 0xFFF23})
    EXPECT_STREQ(DSErrorText(code), kNone) << code;
}

TEST(DSErrorText, NegativeServerBytesRepeatTheirServerRow) {
  int shared = 0;
  for (int byte = 0x01; byte <= 0xFF; ++byte) {
    int negative = 0x100000 - byte, server = 0x8900 + byte;
    if (!HasRow(negative) || !HasRow(server)) continue;
    EXPECT_STREQ(DSErrorText(negative), DSErrorText(server)) << std::hex << negative;
    ++shared;
  }
  EXPECT_GT(shared, 90);
}

// Every DXB_ERR_* code that dxb.h defines, read from the header itself so
// that a code added there without a text is caught.
TEST(DSErrorText, EveryLibraryCodeHasItsRow) {
  std::ifstream header(std::string(TAUDIT_TEST_SOURCE_DIR) + "/platform/dxb/include/dxb.h");
  ASSERT_TRUE(header);
  int codes = 0;
  for (std::string line; std::getline(header, line);) {
    // #define DXB_ERR_NAME (-601)
    char name[64];
    int code = 0;
    if (sscanf(line.c_str(), "#define %63s (%d)", name, &code) != 2 || strncmp(name, "DXB_ERR_", 8) != 0) continue;
    EXPECT_TRUE(HasRow(code)) << name;
    ++codes;
  }
  EXPECT_GE(codes, 25);
  EXPECT_STREQ(DSErrorText(-669), "Wrong password, or the object cannot log in");
}

}  // namespace
