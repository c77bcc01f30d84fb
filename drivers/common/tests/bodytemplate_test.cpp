// Message templates: every token, both renderers, and the edges of a text.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <functional>
#include <string>

#include "taudit/bodytemplate.h"
#include "taudit/driveralloc.h"
#include "testevent.h"

namespace {

// A template in a heap block of exactly its length and NUL, so that
// AddressSanitizer sees any read beyond the end.
struct ExactText {
  explicit ExactText(const std::string& s) : text(static_cast<char*>(malloc(s.size() + 1))) {
    memcpy(text, s.c_str(), s.size() + 1);
  }
  ~ExactText() { free(text); }
  char* text;
};

std::string Direct(const std::string& templ, const EventRecord* e) {
  ExactText t(templ);
  std::string out;
  RenderTemplate(t.text, e, [&](std::string_view piece, TemplatePiece) {
    EXPECT_FALSE(piece.empty());
    out.append(piece);
  });
  return out;
}

std::string Compiled(const std::string& templ, const EventRecord* e) {
  ExactText t(templ);
  BodyElement* list = nullptr;
  EXPECT_EQ(CompileBody(t.text, &list), 1);
  std::string out;
  RenderBody(list, e, [&](std::string_view piece, TemplatePiece) { out.append(piece); });
  FreeBody(&list);
  EXPECT_EQ(list, nullptr);
  return out;
}

// An event with every field set to a distinct value.
TestEvent FullEvent() {
  TestEvent t;
  t.component = "Tessal Audit\\Engine";
  t.originator = "orig";
  t.target = "tgt";
  t.subTarget = "sub";
  t.text1 = "one";
  t.text2 = "two";
  t.text3 = "three";
  t.data = std::vector<uint8_t>{0x01, 0x00, 0x00, 0x00, 'x'};
  t.header.EventID = 0x10002;
  t.header.Severity = 7;
  t.header.Grouping = 42;
  t.header.Value1 = 0xFFFFFFFF;
  t.header.Value2 = 2;
  t.header.Value3 = 3;
  t.header.MIMEType = 9;
  t.header.OriginatorType = 11;
  t.header.TargetType = 12;
  t.header.ClientTimestamp = 1040119876;  // 2002-12-17 10:11:16 UTC
  t.serverTimestamp = 0;
  t.sourceIP = 0xC0A80001;  // 192.168.0.1
  t.filterName = "Critical";
  return t;
}

struct TemplateCase {
  const char* name;
  std::function<void(TestEvent&)> change;
  const char* templ;
  const char* compiled;
  const char* direct;
};

// Every token renders alike in both ways; they differ only on a "$" that
// begins no token, and neither reads beyond the end of the text.
const TemplateCase kTemplateCases[] = {
    {"EventFromAddress", nullptr, "Event $NI from $IR", "Event 65538 from 192.168.0.1",
     "Event 65538 from 192.168.0.1"},
    {"AddressLowByteFirst", nullptr, "$iR", "1.0.168.192", "1.0.168.192"},
    {"AbsentTextIsNull", [](TestEvent& t) { t.text1.reset(); }, "[$SS]", "[(null)]", "[(null)]"},
    {"EmptyTextIsNothing", [](TestEvent& t) { t.text1 = ""; }, "[$SS]", "[]", "[]"},
    {"NumberFieldAsTextIsNull", nullptr, "$SI", "(null)", "(null)"},
    {"YesWithData", nullptr, "$BX", "Yes", "Yes"},
    {"NoWithoutData", [](TestEvent& t) { t.data.reset(); }, "$BX", "No", "No"},
    {"TrueFalse", [](TestEvent& t) { t.header.Value2 = 0; }, "$b3 $b2", "TRUE FALSE", "TRUE FALSE"},
    {"HexNoPrefix", [](TestEvent& t) { t.header.EventID = 0x10001; }, "$XI", "10001", "10001"},
    {"HexOfZero", [](TestEvent& t) { t.header.EventID = 0; }, "$XI", "0", "0"},
    {"SignedSeverity", nullptr, "$nL", "7", "7"},
    {"SignedAllOnes", nullptr, "$n1", "-1", "-1"},
    {"UnsignedAllOnes", nullptr, "$N1", "4294967295", "4294967295"},
    {"SignedMinimum", [](TestEvent& t) { t.header.Value1 = 0x80000000; }, "$n1", "-2147483648",
     "-2147483648"},
    {"RfcDateOfZero", nullptr, "$RA", "Thu, 01 Jan 1970 00:00:00 +0000",
     "Thu, 01 Jan 1970 00:00:00 +0000"},
    {"RfcDateOfClientTime", nullptr, "$RC", "Tue, 17 Dec 2002 10:11:16 +0000",
     "Tue, 17 Dec 2002 10:11:16 +0000"},
    {"DataAsNumber", nullptr, "$ND", "1", "1"},
    {"NoDataAsNumber", [](TestEvent& t) { t.data.reset(); }, "$ND", "0", "0"},
    {"ShortDataAsNumber", [](TestEvent& t) { t.data = std::vector<uint8_t>{0x02, 0x01}; }, "$ND",
     "258", "258"},
    {"DataAsTextEndsAtZero",
     [](TestEvent& t) { t.data = std::vector<uint8_t>{'a', 'b', 'c', 0, 'd'}; }, "$SD", "abc",
     "abc"},
    {"DataAsTextEndsAtSize", [](TestEvent& t) { t.data = std::vector<uint8_t>{'a', 'b', 'c'}; },
     "$SD|", "abc|", "abc|"},
    {"LargeDataAsText",
     [](TestEvent& t) {
       t.data = std::vector<uint8_t>{'b', 'i', 'g'};
       t.largeData = true;
     },
     "$SD $NX", "big 3", "big 3"},
    {"EveryText", nullptr, "$SO|$SB|$SU|$SY|$SS|$ST|$SF|$SE",
     "Tessal Audit\\Engine|orig|tgt|sub|one|two|three|Critical",
     "Tessal Audit\\Engine|orig|tgt|sub|one|two|three|Critical"},
    {"EveryNumber", nullptr, "$N2 $N3 $NG $NH $NV $NM $NX $NL $NA",
     "2 3 42 11 12 9 5 7 0", "2 3 42 11 12 9 5 7 0"},
    {"UnknownFieldLetter", nullptr, "[$NZ][$SZ]", "[][(null)]", "[][(null)]"},
    {"TextFieldWithNumberFormat", nullptr, "[$NS][$BS]", "[][]", "[][]"},
    {"DoubleDollarAtEnd", nullptr, "100$$", "100$", "100"},
    {"DoubleDollarThenText", nullptr, "100$$ok", "100$ok", "100k"},
    {"NoFormatLetter", nullptr, "a$qb", "a$b", "a"},
    {"NoFormatLetterThenText", nullptr, "a$qbc", "a$bc", "ac"},
    {"EscapedToken", nullptr, "$$SS", "$SS", "S"},
    {"PriceText", nullptr, "cost $5 now", "cost $ now", "cost now"},
    {"EndsInDollar", nullptr, "abc$", "abc$", "abc"},
    {"EndsInDollarAndFormat", nullptr, "abc$N", "abc$N", "abc"},
    {"OnlyDollar", nullptr, "$", "$", ""},
    {"OnlyDollarAndFormat", nullptr, "$S", "$S", ""},
    {"Empty", nullptr, "", "", ""},
};

void PrintTo(const TemplateCase& c, std::ostream* os) { *os << c.name; }

class TemplateTable : public ::testing::TestWithParam<TemplateCase> {};

TEST_P(TemplateTable, CompiledAndDirect) {
  const TemplateCase& c = GetParam();
  TestEvent t = FullEvent();
  if (c.change) c.change(t);
  EventRecord* e = t.Build();
  EXPECT_EQ(Compiled(c.templ, e), c.compiled);
  EXPECT_EQ(Direct(c.templ, e), c.direct);
}

INSTANTIATE_TEST_SUITE_P(Tokens, TemplateTable, ::testing::ValuesIn(kTemplateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Local-time forms under several zones, given as POSIX TZ rules so that no
// zone database is needed.
class TimeZoneForms : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("TZ");
    saved_ = old ? std::optional<std::string>(old) : std::nullopt;
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  std::optional<std::string> saved_;
};

struct ZoneCase {
  const char* tz;
  uint32_t when;
  const char* dateTime;  // "$DC $TC"
  const char* standard;  // "$rC"
};

TEST_F(TimeZoneForms, DateTimeAndStandardTime) {
  const ZoneCase cases[] = {
      {"UTC0", 1040119876, "12/17/02 10:11:16", "Tue, 17 Dec 2002 10:11:16 +0000"},
      // Summer: daylight saving shows in D and T, never in r.
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1782907200, "07/01/26 14:00:00",
       "Wed, 01 Jul 2026 13:00:00 +0100"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1040119876, "12/17/02 11:11:16",
       "Tue, 17 Dec 2002 11:11:16 +0100"},
      {"EST5EDT,M3.2.0,M11.1.0", 1782907200, "07/01/26 08:00:00",
       "Wed, 01 Jul 2026 07:00:00 -0500"},
      {"IST-5:30", 1040119876, "12/17/02 15:41:16", "Tue, 17 Dec 2002 15:41:16 +0530"},
      {"NST3:30NDT,M3.2.0,M11.1.0", 1040119876, "12/17/02 06:41:16",
       "Tue, 17 Dec 2002 06:41:16 -0330"},
  };
  for (const ZoneCase& c : cases) {
    SCOPED_TRACE(c.tz);
    Zone(c.tz);
    TestEvent t = FullEvent();
    t.header.ClientTimestamp = c.when;
    EventRecord* e = t.Build();
    EXPECT_EQ(Direct("$DC $TC", e), c.dateTime);
    EXPECT_EQ(Compiled("$DC $TC", e), c.dateTime);
    EXPECT_EQ(Direct("$rC", e), c.standard);
    EXPECT_EQ(Compiled("$rC", e), c.standard);
    EXPECT_EQ(Direct("$RC", e).substr(26), "+0000");
  }
}

TEST(TemplatePieces, TokensAreMarkedApartFromLiterals) {
  TestEvent t = FullEvent();
  t.text1 = "line\r\nbreak";
  EventRecord* e = t.Build();
  std::string marked;
  RenderTemplate("a$SSb\n", e, [&](std::string_view piece, TemplatePiece kind) {
    marked += kind == TemplatePiece::Token ? "<" + std::string(piece) + ">" : std::string(piece);
  });
  EXPECT_EQ(marked, "a<line\r\nbreak>b\n");
}

TEST(CompileBody, ElementsPointIntoTheText) {
  const char* text = "x$NIy";
  BodyElement* list = nullptr;
  CompileBody(text, &list);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Text, text);
  EXPECT_EQ(list->Length, 1);
  ASSERT_NE(list->Next, nullptr);
  EXPECT_EQ(list->Next->Text, text + 1);
  EXPECT_EQ(list->Next->Length, 3);
  ASSERT_NE(list->Next->Next, nullptr);
  EXPECT_EQ(list->Next->Next->Length, 1);
  EXPECT_EQ(list->Next->Next->Next, nullptr);
  FreeBody(&list);
}

TEST(CompileBody, EmptyTemplateIsEmptyList) {
  BodyElement* list = nullptr;
  EXPECT_EQ(CompileBody("", &list), 1);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(AddBodyElement(&list, "x", 0), 1);
  EXPECT_EQ(list, nullptr);
}

// An element that cannot be allocated is missing; the rest still renders.
TEST(CompileBody, FailedAllocationDropsOneElement) {
  static int calls;
  calls = 0;
  auto saved = DriverAllocate;
  DriverAllocate = [](size_t n) -> void* { return ++calls == 2 ? nullptr : malloc(n); };
  BodyElement* list = nullptr;
  EXPECT_EQ(CompileBody("a$NIb", &list), 1);
  DriverAllocate = saved;
  TestEvent t = FullEvent();
  std::string out;
  RenderBody(list, t.Build(), [&](std::string_view piece, TemplatePiece) { out.append(piece); });
  EXPECT_EQ(out, "ab");
  FreeBody(&list);
}

TEST(NeedIndicator, StopsAtDollarOrEnd) {
  const char* text = "ab$c";
  EXPECT_EQ(NeedIndicator(text), text + 2);
  EXPECT_EQ(NeedIndicator(text + 3), text + 4);
}

}  // namespace
