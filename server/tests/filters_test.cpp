// Filter expressions and their evaluation: the parser's edge cases and
// rejections (with a bounded read of every field), allocation failures, the
// combinator truth table, numeric and address bounds, text and bytes tests,
// and the dispatch to real testdriver channels in a running core.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coretest.h"
#include "configobjects.h"
#include "dispatch.h"
#include "filters.h"
#include "pipeline.h"

namespace {

// The pieces of an expression.
std::string Len(size_t n) {
  char text[8];
  snprintf(text, sizeof text, "%03zu", n);
  return text;
}
std::string Counted(const std::string& s) { return Len(s.size()) + s; }
std::string Num(uint32_t v) {
  char text[24];
  snprintf(text, sizeof text, "%020u", v);
  return text;
}
std::string Field20(const std::string& s) { return s + std::string(20 - s.size(), ' '); }

struct ExpectedCondition {
  char code, combinator;
  uint32_t operand1 = 0, operand2 = 0;
  std::string text = "";
  std::string bytes = "";
};

struct ParseCase {
  const char* name;
  std::string expression;
  bool accepted;
  std::string filterName;
  std::vector<ExpectedCondition> conditions;
};

struct ParsedFilter {
  FilterRecord* record;
  explicit ParsedFilter(const std::string& text) : record(ParseFilter(text.c_str())) {}
  ~ParsedFilter() { FreeFilter(record); }
};

// Every edge case of the grammar, and each way a value is rejected.
std::vector<ParseCase> ParserCases() {
  std::string name300(300, 'n'), text300(300, 't');
  return {
      {"SeverityEqualTwo", "003Sev" "C " + Num(2), true, "Sev", {{'C', ' ', 2}}},
      {"NameOnlyHasNoConditions", "003Sev", true, "Sev", {}},
      {"EmptyName", "000" "A " + Num(65537), true, "", {{'A', ' ', 65537}}},
      {"LongNameKeeps255", Counted(name300) + "C|" + Num(3), true, std::string(255, 'n'), {{'C', '|', 3}}},
      {"TextOf300Keeps255AndTheNextStartsAfterIt",
       "001F" "H " + Counted(text300) + "C&" + Num(7),
       true, "F", {{'H', ' ', 0, 0, std::string(255, 't')}, {'C', '&', 7}}},
      {"TwoNumbersForARange", "001F" "B " + Num(0x10001) + Num(0x10013), true, "F", {{'B', ' ', 0x10001, 0x10013}}},
      {"NumberWithBlanksAndMinus", "001F" "N " + Field20("   -1"), true, "F", {{'N', ' ', 4294967295u}}},
      {"NumberWithPlus", "001F" "N " + Field20("+5"), true, "F", {{'N', ' ', 5}}},
      {"NumberMinusTwo", "001F" "N " + Field20("-2"), true, "F", {{'N', ' ', 4294967294u}}},
      {"NumberAboveTheRangeSaturates", "001F" "N " + std::string(20, '9'), true, "F", {{'N', ' ', 4294967295u}}},
      {"NumberStopsAtANonDigit", "001F" "N " + Field20("12abc"), true, "F", {{'N', ' ', 12}}},
      {"NumberFollowedByADigitCode", "001F" "C " + Num(2) + "8 " + Num(5), true, "F", {{'C', ' ', 2}, {'8', ' ', 5}}},
      {"NumberFollowedByAnAddressCode", "001F" "C " + Num(2) + "1 " + Counted("10.0.0.1"), true, "F",
       {{'C', ' ', 2}, {'1', ' ', 0x0A000001}}},
      {"AddressOfLength8", "001F" "1 " + Counted("10.0.0.1"), true, "F", {{'1', ' ', 0x0A000001}}},
      {"AddressOfLength16GivesZeroAndSkips16", "001F" "1 " "016" + std::string("10.0.0.1.2.3.4.5") + "C " + Num(1),
       true, "F", {{'1', ' ', 0}, {'C', ' ', 1}}},
      {"AddressThatIsNoAddress", "001F" "2 " + Counted("10.0.0.x"), true, "F", {{'2', ' ', 4294967295u}}},
      {"EmptyAddress", "001F" "3 " "000", true, "F", {{'3', ' ', 4294967295u}}},
      {"AddressRange", "001F" "4 " + Counted("10.0.0.0") + Counted("10.255.255.255"), true, "F",
       {{'4', ' ', 0x0A000000, 0x0AFFFFFF}}},
      {"Bytes", "001F" "V " "003" "\x01\x7f\xff", true, "F", {{'V', ' ', 3, 0, "", "\x01\x7f\xff"}}},
      {"NoBytes", "001F" "V " "000", true, "F", {{'V', ' ', 0, 0, "", ""}}},
      {"UnknownCodeHasNoOperand", "001F" "z " "C " + Num(1), true, "F", {{'z', ' '}, {'C', ' ', 1}}},
      {"LengthWithBlanks", "  1F" "C " + Num(1), true, "F", {{'C', ' ', 1}}},
      {"EmptyValue", "", false, "", {}},
      {"NameLengthCutShort", "03", false, "", {}},
      {"NameRunsPastTheEnd", "010abc", false, "", {}},
      {"NegativeNameLength", "-01x", false, "", {}},
      {"NumberCutShort", "003Sev" "C " + Num(2).substr(0, 19), false, "", {}},
      {"SecondBoundCutShort", "001F" "B " + Num(1) + "0000", false, "", {}},
      {"TrailingCharacter", "003Sev" "C " + Num(2) + "C", false, "", {}},
      {"UnknownCodeLast", "001F" "z ", true, "F", {{'z', ' '}}},
      {"NegativeTextLength", "001F" "H " "-01abc", false, "", {}},
      {"TextRunsPastTheEnd", "001F" "H " "010abc", false, "", {}},
      {"AddressRunsPastTheEnd", "001F" "1 " "008" "10.0", false, "", {}},
      {"NegativeAddressLength", "001F" "1 " "-08" "10.0.0.1", false, "", {}},
      {"SecondAddressMissing", "001F" "4 " + Counted("10.0.0.0"), false, "", {}},
      {"BytesLongerThan255", "001F" "V " "256" + std::string(256, 'b'), false, "", {}},
      {"BytesRunPastTheEnd", "001F" "V " "004" "abc", false, "", {}},
  };
}

class FilterParser : public ::testing::TestWithParam<ParseCase> {};

TEST_P(FilterParser, ReadsOnlyWithinTheValue) {
  const ParseCase& c = GetParam();
  // The value alone in its own allocation, so that a read past its end is
  // seen by the address sanitizer.
  std::vector<char> exact(c.expression.begin(), c.expression.end());
  exact.push_back('\0');
  ParsedFilter f(std::string(exact.data(), exact.size() - 1));
  if (!c.accepted) {
    EXPECT_EQ(f.record, nullptr);
    return;
  }
  ASSERT_NE(f.record, nullptr);
  EXPECT_EQ(std::string(f.record->Name), c.filterName);
  EXPECT_EQ(f.record->ChannelCount, 0u);
  EXPECT_EQ(f.record->Channels, nullptr);
  size_t i = 0;
  for (const FilterCondition* k = f.record->Conditions; k; k = k->Next, ++i) {
    ASSERT_LT(i, c.conditions.size());
    const ExpectedCondition& e = c.conditions[i];
    EXPECT_EQ(k->Code, e.code) << i;
    EXPECT_EQ(k->Combinator, e.combinator) << i;
    EXPECT_EQ(k->Operand1, e.operand1) << i;
    EXPECT_EQ(k->Operand2, e.operand2) << i;
    if (FilterCodeOf(k->Code).Operand == FilterOperand::Text) {
      ASSERT_NE(k->Text, nullptr);
      EXPECT_EQ(std::string(k->Text), e.text) << i;
    } else {
      EXPECT_EQ(k->Text, nullptr);
    }
    if (k->Code == 'V') {
      ASSERT_NE(k->Bytes, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(k->Bytes), k->Operand1), e.bytes);
      EXPECT_EQ(k->Bytes[k->Operand1], 0) << "the copy is NUL-terminated";
    }
  }
  EXPECT_EQ(i, c.conditions.size());
}

INSTANTIATE_TEST_SUITE_P(Filters, FilterParser, ::testing::ValuesIn(ParserCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FilterAddressOperand, MovesPastLengthAndTextAndNeverPastTheEnd) {
  const struct {
    std::string text;
    uint32_t value;
    ptrdiff_t consumed;  // -1: rejected
  } cases[] = {
      {"00810.0.0.1rest", 0x0A000001, 11},
      {"015255.255.255.255", 0xFFFFFFFF, 18},
      {"0071.2.3.4", 0x01020304, 10},
      {"016" + std::string(16, '1') + "x", 0, 19},
      {"00910.0.0.1", 0, -1},
      {"00", 0, -1},
  };
  for (const auto& c : cases) {
    uint32_t value = 12345;
    const char* begin = c.text.c_str();
    const char* after = ParseIPv4Operand(begin, begin + c.text.size(), &value);
    if (c.consumed < 0) {
      EXPECT_EQ(after, nullptr) << c.text;
      continue;
    }
    ASSERT_NE(after, nullptr) << c.text;
    EXPECT_EQ(after - begin, c.consumed) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(FilterAllocation, EveryFailedPartRejectsTheValueAndReleasesTheRest) {
  // Record, name, condition, text, condition, bytes copy, condition: 7 parts.
  std::string expression = "004Mixd" "H " + Counted("admin") + "V&" "002ab" "C|" + Num(2);
  SetConfigAllocator(CountingCalloc::Allocate);
  CountingCalloc::Reset(0);
  FreeFilter(ParseFilter(expression.c_str()));
  int parts = CountingCalloc::Calls;
  EXPECT_EQ(parts, 7);
  for (int failAt = 1; failAt <= parts; ++failAt) {
    CountingCalloc::Reset(failAt);
    EXPECT_EQ(ParseFilter(expression.c_str()), nullptr) << "allocation " << failAt;
  }
  SetConfigAllocator(nullptr);
}

// An event with the fields the conditions test.
struct TestEvent {
  TestEvent() {
    r = static_cast<EventRecord*>(calloc(1, sizeof(EventRecord)));
    r->Header.EventID = 0x10001;
    r->Header.Severity = 2;
    r->SourceIP = 0x0A010203;
    SetTexts("Tessal Audit\\Heartbeat", {});
  }
  ~TestEvent() {
    free(large);
    free(r);
  }
  // Places the component and the texts given (NULL pointer: absent).
  void SetTexts(const std::string& component, const std::vector<std::pair<uint32_t, std::string>>& parts) {
    EventHeader& h = r->Header;
    h.Flags &= EVF_DATA | EVF_LARGE_DATA;
    h.ComponentLength = uint32_t(component.size() + 1);
    memcpy(r->Payload, component.c_str(), component.size() + 1);
    uint32_t used = h.ComponentLength;
    h.OriginatorLength = h.TargetLength = h.SubTargetLength = h.Text1Length = h.Text2Length = h.Text3Length = 0;
    // Payload order: originator, target, subtarget, text1, text2, text3.
    const std::pair<uint32_t, uint32_t EventHeader::*> order[] = {
        {EVF_ORIGINATOR, &EventHeader::OriginatorLength}, {EVF_TARGET, &EventHeader::TargetLength},
        {EVF_SUBTARGET, &EventHeader::SubTargetLength},   {EVF_TEXT1, &EventHeader::Text1Length},
        {EVF_TEXT2, &EventHeader::Text2Length},           {EVF_TEXT3, &EventHeader::Text3Length}};
    for (const auto& [flag, length] : order)
      for (const auto& [f, text] : parts)
        if (f == flag) {
          h.Flags |= flag;
          h.*length = uint32_t(text.size() + 1);
          memcpy(r->Payload + used, text.c_str(), text.size() + 1);
          used += h.*length;
        }
    ASSERT_EQ(EventPlaceParts(r, used, large), 1);
  }
  void SetLargeData(const std::string& bytes) {
    free(large);
    large = static_cast<uint8_t*>(malloc(bytes.size() + 1));
    memcpy(large, bytes.data(), bytes.size());
    r->Header.Flags |= EVF_DATA | EVF_LARGE_DATA;
    r->Header.DataSize = uint32_t(bytes.size());
    r->Data = large;
  }
  EventRecord* r;
  uint8_t* large = nullptr;
};

bool Matches(const std::string& expression, const EventRecord& r) {
  ParsedFilter f(expression);
  EXPECT_NE(f.record, nullptr) << expression;
  return f.record && FilterMatches(*f.record, r) == 1;
}

// A condition that holds (EventID equal to the event's) or does not.
std::string Holds(char combinator) { return std::string("A") + combinator + Num(0x10001); }
std::string Fails(char combinator) { return std::string("A") + combinator + Num(0x10002); }

TEST(FilterCombinators, CombineLeftToRightFromARunningResultOfZero) {
  TestEvent e;
  const struct {
    const char* why;
    std::string conditions;
    bool match;
  } cases[] = {
      {"no conditions never match", "", false},
      {"neutral first, holds", Holds(' '), true},
      {"neutral first, fails", Fails(' '), false},
      {"& first never matches on its own", Holds('&'), false},
      {"! first never matches on its own", Fails('!'), false},
      {"! first, holding", Holds('!'), false},
      {"| first counts as its own result", Holds('|'), true},
      {"| first, failing", Fails('|'), false},
      {"1 & 1", Holds(' ') + Holds('&'), true},
      {"1 & 0", Holds(' ') + Fails('&'), false},
      {"0 & 1", Fails(' ') + Holds('&'), false},
      {"0 | 1", Fails(' ') + Holds('|'), true},
      {"1 | 0", Holds(' ') + Fails('|'), true},
      {"0 | 0", Fails(' ') + Fails('|'), false},
      {"1 ! 0", Holds(' ') + Fails('!'), true},
      {"1 ! 1", Holds(' ') + Holds('!'), false},
      {"0 ! 0", Fails(' ') + Fails('!'), false},
      {"a neutral later condition drops the running result", Holds(' ') + Fails('x'), false},
      {"a neutral later condition alone decides", Fails(' ') + Holds('-'), true},
      {"((A and B) or C): (0 and 1) or 1", Fails(' ') + Holds('&') + Holds('|'), true},
      {"((A and B) or C): (1 and 0) or 0", Holds(' ') + Fails('&') + Fails('|'), false},
      {"no precedence: 1 or 0 and 0 is (1 or 0) and 0", Holds(' ') + Fails('|') + Fails('&'), false},
      {"heartbeat and severity 7 with a severity-2 event", Holds(' ') + "C&" + Num(7), false},
      {"heartbeat or severity 7", Holds(' ') + "C|" + Num(7), true},
  };
  for (const auto& c : cases) EXPECT_EQ(Matches("001F" + c.conditions, *e.r), c.match) << c.why;
}

TEST(FilterTests, NumericFieldsAndBoundsAreUnsigned) {
  TestEvent e;
  EventHeader& h = e.r->Header;
  h.Grouping = 10;
  h.Value1 = 0;
  h.Value2 = 4294967295u;
  h.Value3 = 77;
  h.OriginatorType = 3;
  h.TargetType = 4;
  const struct {
    const char* why;
    std::string condition;
    bool holds;
  } cases[] = {
      {"EventID equal", "A " + Num(0x10001), true},
      {"EventID range, lower bound inclusive", "B " + Num(0x10001) + Num(0x10013), true},
      {"EventID range, upper bound inclusive", "B " + Num(0x10000) + Num(0x10001), true},
      {"EventID range below", "B " + Num(0x10002) + Num(0x10013), false},
      {"Severity equal", "C " + Num(2), true},
      {"Severity range", "D " + Num(1) + Num(3), true},
      {"Grouping less at the bound", "X " + Num(10), false},
      {"Grouping less", "X " + Num(11), true},
      {"Grouping greater at the bound", "Y " + Num(10), false},
      {"Grouping range of one", "Z " + Num(10) + Num(10), true},
      {"Value1 of 0 is not less than 0", "O " + Num(0), false},
      {"Value1 equal 0", "N " + Num(0), true},
      {"Value2 at the top is greater than -2", "T " + Field20("-2"), true},
      {"Value2 equals -1", "R " + Field20("-1"), true},
      {"Value2 in a range up to the top", "U " + Num(1) + Field20("-1"), true},
      {"Value3 equal", "o " + Num(77), true},
      {"Value3 less", "p " + Num(78), true},
      {"Value3 greater", "q " + Num(76), true},
      {"Value3 range", "r " + Num(78) + Num(80), false},
      {"OriginatorType equal", "8 " + Num(3), true},
      {"OriginatorType less", "9 " + Num(3), false},
      {"OriginatorType greater", "0 " + Num(2), true},
      {"OriginatorType range", "a " + Num(3) + Num(3), true},
      {"TargetType equal", "e " + Num(4), true},
      {"TargetType less", "f " + Num(5), true},
      {"TargetType greater", "g " + Num(4), false},
      {"TargetType range", "h " + Num(0) + Num(3), false},
      {"an inverted range holds nothing", "Q " + Num(5) + Num(0), false},
      {"an unknown code never holds", "? ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Matches("001F" + c.condition, *e.r), c.holds) << c.why;
}

TEST(FilterTests, SourceAddressComparesWithTheFirstOctetOnTop) {
  TestEvent e;
  const struct {
    uint32_t sourceIP;
    std::string condition;
    bool holds;
  } cases[] = {
      {0x0A010203, "4 " + Counted("10.0.0.0") + Counted("10.255.255.255"), true},
      {0x0A000000, "4 " + Counted("10.0.0.0") + Counted("10.255.255.255"), true},
      {0x0AFFFFFF, "4 " + Counted("10.0.0.0") + Counted("10.255.255.255"), true},
      {0x0B000000, "4 " + Counted("10.0.0.0") + Counted("10.255.255.255"), false},
      {0x09FFFFFF, "4 " + Counted("10.0.0.0") + Counted("10.255.255.255"), false},
      {0xC0A80001, "1 " + Counted("192.168.0.1"), true},
      {0xC0A80001, "2 " + Counted("192.168.0.2"), true},
      {0xC0A80001, "3 " + Counted("10.0.0.1"), true},
      {0x01020304, "2 " + Counted("1.2.3.4"), false},
  };
  for (const auto& c : cases) {
    e.r->SourceIP = c.sourceIP;
    EXPECT_EQ(Matches("001F" + c.condition, *e.r), c.holds) << std::hex << c.sourceIP << " " << c.condition;
  }
}

TEST(FilterTests, TextsIgnoreTheCaseOfLatinLettersOnly) {
  TestEvent e;
  e.SetTexts("Tessal Audit\\Engine", {{EVF_TEXT1, "cn=admin,o=acme"},
                                       {EVF_TEXT2, ""},
                                       {EVF_TARGET, "aab"},
                                       {EVF_SUBTARGET, "[x]"},
                                       {EVF_TEXT3, "\xe9t\xe9"}});
  const struct {
    const char* why;
    std::string condition;
    bool holds;
  } cases[] = {
      {"text1 contains ADMIN", "I " + Counted("ADMIN"), true},
      {"text1 does not equal ADMIN", "H " + Counted("ADMIN"), false},
      {"text1 equals in other case", "H " + Counted("CN=ADMIN,O=ACME"), true},
      {"a longer operand never equals", "H " + Counted("cn=admin,o=acme!"), false},
      {"a shorter operand never equals", "H " + Counted("cn=admin,o=acm"), false},
      {"contains at the very end", "I " + Counted("ACME"), true},
      {"contains the whole text", "I " + Counted("cn=admin,o=acme"), true},
      {"contains no longer text", "I " + Counted("cn=admin,o=acme,"), false},
      {"an occurrence inside a partial match", "c " + Counted("AB"), true},
      {"the empty operand is in every present text", "I " + Counted(""), true},
      {"an empty text contains the empty operand", "L " + Counted(""), true},
      {"an empty text contains nothing else", "L " + Counted("a"), false},
      {"an empty text equals the empty operand", "K " + Counted(""), true},
      {"the never codes never hold", "J " + Counted("cn=admin,o=acme"), false},
      {"[ and { are not one letter in two cases", "i " + Counted("{X}"), false},
      {"[ equals [", "i " + Counted("[X]"), true},
      {"other bytes compare as they are", "l " + Counted("\xc9T\xc9"), false},
      {"other bytes equal themselves", "l " + Counted("\xe9T\xe9"), true},
      {"the component is always present", "F " + Counted("engine"), true},
      {"component equals", "E " + Counted("TESSAL AUDIT\\ENGINE"), true},
      {"component never", "G " + Counted("Tessal Audit\\Engine"), false},
      {"an absent originator fails equals", "5 " + Counted(""), false},
      {"an absent originator fails contains", "6 " + Counted(""), false},
      {"originator never", "7 " + Counted(""), false},
      {"target equals", "b " + Counted("AAB"), true},
      {"target never", "d " + Counted("aab"), false},
      {"subtarget contains", "j " + Counted("x"), true},
      {"subtarget never", "k " + Counted("[x]"), false},
      {"text2 never", "M " + Counted(""), false},
      {"text3 contains", "m " + Counted("T"), true},
      {"text3 never", "n " + Counted("\xe9t\xe9"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(Matches("001F" + c.condition, *e.r), c.holds) << c.why;
}

TEST(FilterTests, BytesOccurAnywhereInTheDataThatIsThere) {
  auto bytes = [](const std::string& b) { return "V " + Counted(b); };
  const struct {
    const char* why;
    std::string data;
    bool inPayload;
    bool dataPointer;  // false: a size without data, as a client may send
    std::string condition;
    bool holds;
  } cases[] = {
      {"at the first offset", "abcd", true, true, bytes("ab"), true},
      {"at the last offset", "abcd", true, true, bytes("cd"), true},
      {"the whole data", "abcd", true, true, bytes("abcd"), true},
      {"longer than the data", "a", true, true, bytes("ab"), false},
      {"not there", "abcd", true, true, bytes("ca"), false},
      {"no bytes match any data", "x", true, true, bytes(""), true},
      {"no data, no match, even for no bytes", "", true, true, bytes(""), false},
      {"a size without a data pointer", "abcd", true, false, bytes("ab"), false},
      {"a size without a data pointer, no bytes", "abcd", true, false, bytes(""), false},
      {"in a separate large buffer, at its end", std::string(10000, 'z') + "\x01\x02", false, true,
       bytes("z\x01\x02"), true},
      {"binary bytes", std::string("a\0\x01\xff", 4), true, true, bytes("\x01\xff"), true},
  };
  for (const auto& c : cases) {
    TestEvent e;
    if (c.inPayload) {
      EventHeader& h = e.r->Header;
      h.Flags |= EVF_DATA;
      h.DataSize = uint32_t(c.data.size());
      memcpy(e.r->Payload + h.ComponentLength, c.data.data(), c.data.size());
      ASSERT_EQ(EventPlaceParts(e.r, h.ComponentLength + h.DataSize, nullptr), 1);
    } else {
      e.SetLargeData(c.data);
    }
    if (!c.dataPointer) e.r->Data = nullptr;
    EXPECT_EQ(Matches("001F" + c.condition, *e.r), c.holds) << c.why;
  }
}

// Filters in a running core: the logging channel stores every event, two
// further testdriver channels are the filters' targets.
class DispatchTest : public CoreFixture {
 protected:
  void SetUp() override {
    StartCore("", false);
    a_ = LoadTestChannel("Channels\\A", "log=" + scratch_.File("a.log"));
    b_ = LoadTestChannel("Channels\\B", "log=" + scratch_.File("b.log"));
    ASSERT_NE(a_, nullptr);
    ASSERT_NE(b_, nullptr);
    InstallNotificationDispatch();
  }
  void TearDown() override {
    StopCore();
    FreeFilters();
  }
  void AddFilter(const std::string& expression, const std::vector<ChannelRecord*>& channels) {
    FilterRecord* f = ParseFilter(expression.c_str());
    ASSERT_NE(f, nullptr);
    f->ChannelCount = uint32_t(channels.size());
    f->Channels = static_cast<ChannelRecord**>(calloc(channels.size(), sizeof(ChannelRecord*)));
    for (size_t i = 0; i < channels.size(); ++i) f->Channels[i] = channels[i];
    FilterRecord** tail = &FilterList;
    while (*tail) tail = &(*tail)->Next;
    *tail = f;
  }
  void Queue(uint32_t severity, const std::string& text1) {
    EventRecord* r = MakeClientEvent("Test", text1);
    ASSERT_NE(r, nullptr);
    r->Header.Severity = severity;
    ASSERT_EQ(QueueIncomingEvent(r), 1);
  }
  std::vector<TestDriverCall> Calls(const std::string& file) const {
    return TestDriverCalls(ReadTestDriverLog(scratch_.File(file)), "EVENT");
  }
  static std::string Text1(const TestDriverCall& c) {
    EventHeader h = c.Header();
    return c.PayloadText(h.ComponentLength, h.Text1Length);
  }
  ChannelRecord* a_ = nullptr;
  ChannelRecord* b_ = nullptr;
};

TEST_F(DispatchTest, EachMatchingFilterCallsItsChannelsWithItsName) {
  AddFilter("003Sev" "C " + Num(2), {a_, nullptr, b_});
  AddFilter("006Admins" "I " + Counted("admin"), {a_});
  AddFilter("005Never", {a_, b_});
  ASSERT_EQ(StartPipelineThreads(), 3);
  Queue(2, "user");
  Queue(7, "cn=Admin");
  Queue(2, "the admin");
  Queue(5, "nobody");
  ASSERT_TRUE(WaitFor([this] { return Events().size() == 4 && Calls("a.log").size() == 4; }));
  ASSERT_TRUE(WaitFor([] { return NotifiedCount.load() == 6; }));

  std::vector<TestDriverCall> a = Calls("a.log"), b = Calls("b.log");
  const struct {
    const char* text1;
    const char* filter;
  } toA[] = {{"user", "Sev"}, {"cn=Admin", "Admins"}, {"the admin", "Sev"}, {"the admin", "Admins"}};
  ASSERT_EQ(a.size(), std::size(toA));
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(Text1(a[i]), toA[i].text1) << i;
    ASSERT_TRUE(a[i].HasFilter) << i;
    EXPECT_EQ(a[i].Filter, toA[i].filter) << i;
  }
  ASSERT_EQ(b.size(), 2u) << "the NULL entry is skipped, b is called after it";
  EXPECT_EQ(Text1(b[0]), "user");
  EXPECT_EQ(b[0].Filter, "Sev");
  EXPECT_EQ(Text1(b[1]), "the admin");
  for (const TestDriverCall& stored : Events()) EXPECT_FALSE(stored.HasFilter) << "the logging channel sees no filter";
  EXPECT_EQ(NotifiedCount.load(), 6u) << "one per channel call, none for the NULL entry";
}

TEST_F(DispatchTest, AFilterWithoutLoadedChannelsCallsNothing) {
  AddFilter("003All" "C|" + Num(7), {nullptr, nullptr});
  ASSERT_EQ(StartPipelineThreads(), 3);
  Queue(7, "x");
  // Dispatched once its block is back in the cache.
  ASSERT_TRUE(WaitFor([this] { return Events().size() == 1 && EventCache.InUse.load() == 0; }));
  EXPECT_TRUE(Calls("a.log").empty());
  EXPECT_EQ(NotifiedCount.load(), 0u);
}

}  // namespace
