// The texts as they go to the table's columns: valid UTF-8 of at most 255
// bytes, cut at a character boundary, every stray byte a replacement
// character; and the table names the statements can take.
#include <gtest/gtest.h>

#include <string>

#include "chvora.h"

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ChvoraColumnText, CleanedAndCut) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xC0\xAF", R + R},                  // overlong "/"
      {"\xE0\x80\xAF", R + R + R},          // overlong, three bytes
      {"\xED\xA0\x80", R + R + R},          // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xE2\x82", R + R},                  // cut short at the end
      {"\xE2\x82" "x", R + R + "x"},
      {std::string(255, 'a'), std::string(255, 'a')},
      {std::string(300, 'a'), std::string(255, 'a')},
      {std::string(254, 'a') + "\xC3\xA9", std::string(254, 'a')},  // the character does not fit whole
      {std::string(251, 'a') + "\xF0\x9F\x98\x80", std::string(251, 'a') + "\xF0\x9F\x98\x80"},
      {std::string(253, 'a') + "\xFF\xFF", std::string(253, 'a')},  // nor does its replacement
      {std::string(300, '\xFF'), Repeat(R, 85)},
  };
  for (const Case& c : cases) {
    char out[ORA_COLUMN_TEXT_MAX + 1];
    size_t n = ORAColumnText(c.in, out);
    EXPECT_EQ(std::string(out, n), c.out) << c.in;
    EXPECT_EQ(out[n], '\0');
    EXPECT_LE(n, ORA_COLUMN_TEXT_MAX);
  }
}

TEST(ChvoraTableName, PlainIdentifiersOnly) {
  for (std::string name : {std::string("log"), std::string("LOG"), std::string("audit_2024"), std::string("a$b"),
                           std::string("public.log"), std::string(59, 'x')})
    EXPECT_TRUE(ORAValidTableName(name)) << name;
  for (std::string name : {std::string(""), std::string("log; DROP TABLE x"), std::string("\"log\""),
                           std::string("_log"), std::string("1log"), std::string("a.b.c"), std::string("a."),
                           std::string(".a"), std::string("lo g"), std::string("log--"), std::string(60, 'x'),
                           std::string("s.") + std::string(60, 'x')})
    EXPECT_FALSE(ORAValidTableName(name)) << name;
}

}  // namespace
