// The log-schema files delivered with the tool: every line a driver can
// parse, one text for each event its application raises, nothing else.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "logschemafiles.h"
#include "taudit/logschema.h"
#include "taudit/testenv.h"
#include "tooltest.h"

namespace {

std::string Delivered(const std::string& name) { return taudit_test::SourceDir() + "/configtool/logschema/" + name; }

struct Loaded {
  std::vector<std::string> Lines;
  std::set<uint32_t> IDs;
  std::vector<std::string> Texts;
  int Entries = 0;
};

Loaded Load(const std::string& file) {
  Loaded loaded;
  FILE* f = fopen(Delivered(file).c_str(), "r");
  EXPECT_NE(f, nullptr) << file;
  if (!f) return loaded;
  ForEachLSCLine(f, [&](const char* line) {
    loaded.Lines.emplace_back(line);
    return true;
  });
  fclose(f);
  LogSchema* schema = TAuditCreateLogSchema();
  for (const std::string& line : loaded.Lines) {
    std::string copy = line;  // parsed in place
    bool comment = line.empty() || line[0] == '#' || line[0] == ';';
    EXPECT_EQ(TAuditParseSchemaLine(schema, copy.data()), comment ? 0 : 1) << file << ": " << line;
  }
  TAuditSortLogSchema(schema);
  loaded.Entries = int(schema->Count);
  for (uint32_t i = 0; i < schema->Count; ++i) {
    loaded.IDs.insert(schema->Entries[i].EventID);
    loaded.Texts.emplace_back(schema->Entries[i].Text);
  }
  TAuditDestroyLogSchema(schema);
  return loaded;
}

struct FileCase {
  const char* File;
  const char* Header;
};
const FileCase kDeliveredFiles[] = {
    {"taud_en.lsc", "#^TAudit Instrumentation^0001^TessalAuditInst^EN"},
    {"quil_en.lsc", "#^Quillon Instrumentation^000B^QuilInst^EN"},
    {"pn_en.lsc", "#^Pellan Instrumentation^000A^PellanInst^EN"},
};

TEST(DeliveredSchemas, HeadersAndLines) {
  for (const FileCase& c : kDeliveredFiles) {
    Loaded l = Load(c.File);
    ASSERT_FALSE(l.Lines.empty()) << c.File;
    EXPECT_EQ(l.Lines.front(), c.Header);
    LSCHeader h;
    EXPECT_EQ(ParseLSCHeader(l.Lines.front(), &h), 1);
    EXPECT_EQ(int(l.IDs.size()), l.Entries) << c.File << ": an event ID twice";
    for (const std::string& line : l.Lines) EXPECT_LT(line.size(), size_t(LSC_LINE_BYTES - 1)) << line;
    for (const std::string& text : l.Texts) EXPECT_EQ(text.back(), '\n') << text;  // a text ends its record
  }
}

TEST(DeliveredSchemas, TheServersOwnEvents) {
  std::set<uint32_t> expected = {0x10001};
  for (uint32_t id = 0x10003; id <= 0x1000A; ++id) expected.insert(id);
  for (uint32_t id = 0x1000E; id <= 0x10013; ++id) expected.insert(id);
  EXPECT_EQ(Load("taud_en.lsc").IDs, expected);
}

// The event numbers of the general host events, by host event type.
uint32_t GeneralEvent(int type) {
  if (type <= 65) return 0x200 + uint32_t(type - 52);
  if (type <= 99) return 0x200 + uint32_t(type - 51);
  return 0x300 + uint32_t(type - 99);
}

TEST(DeliveredSchemas, TheInstrumentationsEvents) {
  std::set<uint32_t> numbers;
  for (uint32_t n = 0x0001; n <= 0x0015; ++n)
    if (n != 0x000E) numbers.insert(n);  // types 1 to 21
  for (uint32_t n = 0x0101; n <= 0x0125; ++n) numbers.insert(n);  // the debug family
  for (int type = 53; type <= 164; ++type)
    if (type != 57 && type != 58 && type != 158) numbers.insert(GeneralEvent(type));  // 102's number: logout
  for (uint32_t n : {0x0352u, 0x0353u}) numbers.insert(n);  // second numbers of types 124 and 149
  for (uint32_t n = 0x0342; n <= 0x034F; ++n) numbers.insert(n);  // types 167 to 185
  numbers.insert(0x0351);                                          // type 188
  for (uint32_t n = 0x0354; n <= 0x0358; ++n) numbers.insert(n);  // derived events
  std::set<uint32_t> expected;
  for (uint32_t n : numbers) expected.insert(0x000B0000 | n);
  expected.insert(0x00010000);  // the event for a host event without a translation
  EXPECT_EQ(Load("quil_en.lsc").IDs, expected);
}

TEST(DeliveredSchemas, PellanHasNoEventsYet) { EXPECT_TRUE(Load("pn_en.lsc").IDs.empty()); }

}  // namespace
