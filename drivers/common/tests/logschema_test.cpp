// The log-schema grammar, the sorted table and its search.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "taudit/driveralloc.h"
#include "taudit/logschema.h"

namespace {

struct Table {
  Table() : schema(TAuditCreateLogSchema()) {}
  ~Table() { TAuditDestroyLogSchema(schema); }
  int Parse(std::string line) { return TAuditParseSchemaLine(schema, line.data()); }
  LogSchema* schema;
};

// n fields after the ID, then the text.
std::string Line(const std::string& id, int fields, const std::string& text) {
  std::string line = id;
  for (int i = 2; i <= fields; ++i) line += ",f" + std::to_string(i);
  return line + "," + text;
}

std::string HexId(uint32_t id) {
  char hex[16];
  snprintf(hex, sizeof hex, "%x", id);
  return hex;
}

struct GrammarCase {
  const char* name;
  std::string line;
  bool added;
  uint32_t id;
  const char* text;
};

// Which lines add an entry, with which ID and text.
const GrammarCase kGrammar[] = {
    {"HeaderLine", "#^LSC header,1,2", false, 0, nullptr},
    {"EmptyValue", "", false, 0, nullptr},
    {"Semicolon", Line(";10001", 12, "x"), false, 0, nullptr},
    {"LeadingSpace", " " + Line("10001", 12, "x"), false, 0, nullptr},
    {"LeadingTab", "\t" + Line("10001", 12, "x"), false, 0, nullptr},
    {"ShortForm", Line("10001", 12, "Started $SS"), true, 0x10001, "Started $SS"},
    {"ShortFormNeedsApplication", Line("1234", 12, "Started $SS"), false, 0, nullptr},
    {"ShortFormTooFewFields", Line("10001", 11, "x").substr(0, Line("10001", 11, "x").rfind(',')),
     false, 0, nullptr},
    {"ShortFormTextKeepsCommas", Line("10001", 12, "a,b"), true, 0x10001, "a,b"},
    {"LongFormExactly18", Line("10003", 18, "nineteen"), true, 0x10003, "nineteen"},
    {"LongFormSmallId", Line("5", 18, "low"), true, 0x5, "low"},
    {"LongFormMoreCommas", Line("10003", 18, "t,u,v"), true, 0x10003, "t,u,v"},
    {"LongFormQuotedCommaRejected",
     "10004,\"f,2\",f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,f13,f14,f15,f16,f17,text", false, 0, nullptr},
    {"HexPrefix", Line("0x10002", 12, "p"), true, 0x10002, "p"},
    {"NoPrefix", Line("10002", 12, "p"), true, 0x10002, "p"},
    {"LetterBeyondF", Line("g10002", 12, "p"), false, 0, nullptr},
    {"IdZero", Line("0", 18, "p"), false, 0, nullptr},
    {"EscapedQuoteDoesNotQuote", "10005,a\\\",f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,text", true, 0x10005,
     "text"},
    {"QuotedFieldSpansComma", "10006,\"a,b\",f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,text", true, 0x10006,
     "text"},
    {"UnescapeQuotesAndNewline", Line("10007", 12, "\"Value\"\\n"), true, 0x10007, "Value\n"},
    {"UnescapeBackslashes", Line("10007", 12, "a\\\\b"), true, 0x10007, "a\\b"},
    {"UnknownEscapeStays", Line("10007", 12, "a\\qb"), true, 0x10007, "a\\qb"},
    {"TabAndReturn", Line("10007", 12, "\\t\\r"), true, 0x10007, "\t\r"},
    {"BackslashLast", Line("10007", 12, "end\\"), true, 0x10007, "end\\"},
    {"EmptyText", Line("10008", 12, ""), true, 0x10008, ""},
    {"UnterminatedQuote", "10009,\"open,f3,f4,f5,f6,f7,f8,f9,f10,f11,f12,text", false, 0, nullptr},
};

void PrintTo(const GrammarCase& c, std::ostream* os) { *os << c.name; }

class GrammarTable : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(GrammarTable, AddsWhatTheLineSays) {
  const GrammarCase& c = GetParam();
  Table t;
  EXPECT_EQ(t.Parse(c.line), c.added ? 1 : 0);
  ASSERT_EQ(t.schema->Count, c.added ? 1u : 0u);
  if (c.added) {
    EXPECT_EQ(t.schema->Entries[0].EventID, c.id);
    EXPECT_STREQ(t.schema->Entries[0].Text, c.text);
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, GrammarTable, ::testing::ValuesIn(kGrammar),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LogSchema, NullArguments) {
  char line[] = "10001,a,b,c,d,e,f,g,h,i,j,k,x";
  EXPECT_EQ(TAuditParseSchemaLine(nullptr, line), 0);
  EXPECT_EQ(TAuditReadSchemaFile(nullptr, "/x"), 0);
  EXPECT_EQ(TAuditFindEventSchema(nullptr, 1), nullptr);
  TAuditDestroyLogSchema(nullptr);
  Table t;
  EXPECT_EQ(TAuditReadSchemaFile(t.schema, nullptr), 0);
  EXPECT_EQ(TAuditReadSchemaFile(t.schema, "/nonexistent/file.lsc"), 0);
}

TEST(LogSchema, GrowsInStepsOfHundred) {
  Table t;
  for (int i = 1; i <= 250; ++i) ASSERT_EQ(t.Parse(Line(HexId(0x10000 + i), 12, "t")), 1);
  EXPECT_EQ(t.schema->Count, 250u);
  EXPECT_EQ(t.schema->Capacity, 300u);
}

TEST(LogSchema, ShortMemoryDropsOnlyThatLine) {
  Table t;
  for (int i = 1; i <= 100; ++i) ASSERT_EQ(t.Parse(Line(HexId(0x10000 + i), 12, "t")), 1);
  auto saved = DriverReallocate;
  DriverReallocate = [](void*, size_t) -> void* { return nullptr; };
  EXPECT_EQ(t.Parse(Line("20000", 12, "lost")), 0);
  DriverReallocate = saved;
  EXPECT_EQ(t.schema->Count, 100u);
  EXPECT_EQ(t.schema->Capacity, 100u);
  TAuditSortLogSchema(t.schema);
  EXPECT_STREQ(TAuditFindEventSchema(t.schema, 0x10064), "t");
  EXPECT_EQ(t.Parse(Line("20000", 12, "kept")), 1);
  EXPECT_EQ(t.schema->Capacity, 200u);
}

TEST(LogSchema, VerifyAddsIdOneOnlyToEmptyTable) {
  Table empty;
  EXPECT_EQ(TAuditFindEventSchema(empty.schema, 1), nullptr);
  TAuditVerifySchema(empty.schema);
  ASSERT_NE(TAuditFindEventSchema(empty.schema, 1), nullptr);
  EXPECT_STREQ(TAuditFindEventSchema(empty.schema, 1), "");
  EXPECT_EQ(TAuditFindEventSchema(empty.schema, 2), nullptr);

  Table loaded;
  loaded.Parse(Line("10001", 12, "x"));
  TAuditVerifySchema(loaded.schema);
  EXPECT_EQ(loaded.schema->Count, 1u);
  EXPECT_EQ(TAuditFindEventSchema(loaded.schema, 1), nullptr);
}

// The binary search finds what a linear scan finds (the last of equal IDs in
// sorted order), on random tables with many duplicates and the unsigned
// extremes.
TEST(LogSchema, SearchAgreesWithLinearScan) {
  std::mt19937 random(4711);
  for (int round = 0; round < 200; ++round) {
    Table t;
    int n = int(random() % 300);
    std::vector<uint32_t> ids;
    for (int i = 0; i < n; ++i) {
      uint32_t id = random() % 4 == 0 ? 0xFFFFFFFFu : 0x10000 + random() % 64;
      ASSERT_EQ(t.Parse(Line(HexId(id), 18, std::to_string(i))), 1);
    }
    TAuditSortLogSchema(t.schema);
    for (uint32_t i = 1; i < t.schema->Count; ++i)
      ASSERT_LE(t.schema->Entries[i - 1].EventID, t.schema->Entries[i].EventID);
    for (uint32_t probe : {0u, 1u, 0xFFFFu, 0x10000u, 0x10020u, 0x1003Fu, 0x10040u, 0xFFFFFFFEu,
                           0xFFFFFFFFu}) {
      const char* linear = nullptr;
      for (uint32_t i = 0; i < t.schema->Count; ++i)
        if (t.schema->Entries[i].EventID == probe) linear = t.schema->Entries[i].Text;
      EXPECT_EQ(TAuditFindEventSchema(t.schema, probe), linear) << "round " << round << " id " << probe;
    }
  }
}

class SchemaFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/lsc.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = path;
  }
  void TearDown() override { unlink(path_.c_str()); }
  std::vector<std::pair<uint32_t, std::string>> Load(const std::string& content) {
    std::ofstream(path_, std::ios::binary) << content;
    Table t;
    EXPECT_EQ(TAuditReadSchemaFile(t.schema, path_.c_str()), 1);
    std::vector<std::pair<uint32_t, std::string>> entries;
    for (uint32_t i = 0; i < t.schema->Count; ++i)
      entries.emplace_back(t.schema->Entries[i].EventID, t.schema->Entries[i].Text);
    return entries;
  }
  std::string path_;
};

TEST_F(SchemaFile, CrLfAndLfGiveTheSameEntries) {
  std::vector<std::string> lines = {"#^header", Line("10003", 12, "third"), "",
                                    Line("10001", 12, "first \\\"q\\\""), Line("10002", 18, "second")};
  std::string lf, crlf;
  for (const std::string& l : lines) {
    lf += l + "\n";
    crlf += l + "\r\n";
  }
  auto a = Load(lf);
  auto b = Load(crlf);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a[0], (std::pair<uint32_t, std::string>(0x10001, "first \"q\"")));
  EXPECT_EQ(a[2].first, 0x10003u);
}

TEST_F(SchemaFile, LongLineIsReadInPieces) {
  // 1100 characters: the first 1023 make one line, the rest another.
  std::string text(1100 - 13, 'x');
  std::string line = Line("10001", 12, text);
  auto entries = Load(line + "\n" + Line("10002", 12, "after") + "\n");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].second.size(), 1023u - (line.size() - text.size()));
  EXPECT_EQ(entries[1].second, "after");
}

}  // namespace
