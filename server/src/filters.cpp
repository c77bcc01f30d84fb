// Filter expressions: the code table, the parser and the filter part of the
// notification configuration (see filters.h).
#include "filters.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <string_view>

#include "configobjects.h"
#include "driverhost.h"
#include "dxb.h"
#include "dxblist.h"
#include "serverevents.h"
#include "taudit/osl.h"

FilterRecord* FilterList = nullptr;

namespace {

using Op = FilterOperand;
using Fd = FilterField;
using Ts = FilterTest;

constexpr std::array<FilterCode, 256> MakeCodeTable() {
  std::array<FilterCode, 256> t{};
  for (FilterCode& c : t) c = {Op::None, Fd::None, Ts::Never};
  auto set = [&t](char code, Op op, Fd field, Ts test) { t[uint8_t(code)] = {op, field, test}; };
  // Numeric fields: equal, less and greater take one number, range two.
  struct Numeric {
    Fd field;
    const char* codes;  // equal, less, greater, range; a blank: none
  };
  const Numeric numeric[] = {
      {Fd::EventID, "A  B"},        {Fd::Severity, "C  D"}, {Fd::Grouping, "WXYZ"},
      {Fd::Value1, "NOPQ"},         {Fd::Value2, "RSTU"},   {Fd::OriginatorType, "890a"},
      {Fd::TargetType, "efgh"},     {Fd::Value3, "opqr"},
  };
  for (const Numeric& n : numeric) {
    const Ts tests[] = {Ts::Equal, Ts::Less, Ts::Greater, Ts::Range};
    for (int i = 0; i < 4; ++i)
      if (n.codes[i] != ' ') set(n.codes[i], i == 3 ? Op::TwoNumbers : Op::Number, n.field, tests[i]);
  }
  // The source address compares as a number with IPv4 operands.
  set('1', Op::IPv4, Fd::SourceIP, Ts::Equal);
  set('2', Op::IPv4, Fd::SourceIP, Ts::Less);
  set('3', Op::IPv4, Fd::SourceIP, Ts::Greater);
  set('4', Op::TwoIPv4, Fd::SourceIP, Ts::Range);
  // Text parts: equals, contains, and a third code that never holds.
  struct Textual {
    Fd field;
    const char* codes;
  };
  const Textual textual[] = {
      {Fd::Component, "EFG"}, {Fd::Originator, "567"}, {Fd::Text1, "HIJ"}, {Fd::Text2, "KLM"},
      {Fd::Target, "bcd"},    {Fd::SubTarget, "ijk"},  {Fd::Text3, "lmn"},
  };
  for (const Textual& x : textual) {
    set(x.codes[0], Op::Text, x.field, Ts::Equals);
    set(x.codes[1], Op::Text, x.field, Ts::Contains);
    set(x.codes[2], Op::Text, x.field, Ts::Never);
  }
  set('V', Op::Bytes, Fd::Data, Ts::Bytes);
  return t;
}

constexpr std::array<FilterCode, 256> CodeTable = MakeCodeTable();

// The value being parsed: nothing is ever read at or after `end`.
struct Cursor {
  const char* at;
  const char* end;

  size_t Left() const { return size_t(end - at); }
  // The next `n` characters as a field, or false when fewer are left.
  bool Take(size_t n, std::string_view* field) {
    if (Left() < n) return false;
    *field = std::string_view(at, n);
    at += n;
    return true;
  }
};

// A fixed-width field copied into a bounded, NUL-terminated buffer, so that
// the conversion sees nothing but the field.
template <size_t Width>
struct FieldCopy {
  explicit FieldCopy(std::string_view field) {
    size_t n = field.size() < Width ? field.size() : Width;
    memcpy(text, field.data(), n);
    text[n] = '\0';
  }
  char text[Width + 1];
};

// A three-character length field; false when it is cut short or negative.
bool ReadLength(Cursor& c, uint32_t* n) {
  std::string_view field;
  if (!c.Take(FILTER_LENGTH_FIELD, &field)) return false;
  int32_t value = OSLAtoI32(FieldCopy<FILTER_LENGTH_FIELD>(field).text);
  if (value < 0) return false;
  *n = uint32_t(value);
  return true;
}

bool ReadNumber(Cursor& c, uint32_t* value) {
  std::string_view field;
  if (!c.Take(FILTER_NUMBER_FIELD, &field)) return false;
  *value = OSLStrToU32(FieldCopy<FILTER_NUMBER_FIELD>(field).text, 10);
  return true;
}

// A length-prefixed text of which the first FILTER_TEXT_CHARS are kept.
bool ReadText(Cursor& c, char** text) {
  uint32_t n;
  std::string_view field;
  if (!ReadLength(c, &n) || !c.Take(n, &field)) return false;
  size_t keep = field.size() < FILTER_TEXT_CHARS ? field.size() : FILTER_TEXT_CHARS;
  char* copy = static_cast<char*>(ConfigAllocate(1, keep + 1));
  if (copy == nullptr) return false;
  memcpy(copy, field.data(), keep);
  *text = copy;
  return true;
}

bool ReadBytes(Cursor& c, uint32_t* count, uint8_t** bytes) {
  uint32_t n;
  std::string_view field;
  if (!ReadLength(c, &n) || n > FILTER_BYTES_MAX || !c.Take(n, &field)) return false;
  uint8_t* copy = static_cast<uint8_t*>(ConfigAllocate(1, n + 1));
  if (copy == nullptr) return false;
  memcpy(copy, field.data(), n);
  *count = n;
  *bytes = copy;
  return true;
}

bool ReadIPv4(Cursor& c, uint32_t* value) {
  const char* after = ParseIPv4Operand(c.at, c.end, value);
  if (after == nullptr) return false;
  c.at = after;
  return true;
}

bool ReadOperand(Cursor& c, FilterCondition* condition) {
  switch (FilterCodeOf(condition->Code).Operand) {
    case Op::None:
      return true;
    case Op::Number:
      return ReadNumber(c, &condition->Operand1);
    case Op::TwoNumbers:
      return ReadNumber(c, &condition->Operand1) && ReadNumber(c, &condition->Operand2);
    case Op::IPv4:
      return ReadIPv4(c, &condition->Operand1);
    case Op::TwoIPv4:
      return ReadIPv4(c, &condition->Operand1) && ReadIPv4(c, &condition->Operand2);
    case Op::Text:
      return ReadText(c, &condition->Text);
    case Op::Bytes:
      return ReadBytes(c, &condition->Operand1, &condition->Bytes);
  }
  return false;
}

void FreeCondition(FilterCondition* condition) {
  free(condition->Text);
  free(condition->Bytes);
  free(condition);
}

// Gives `record` one entry per channel name, each the loaded channel of that
// name or NULL; no array when it cannot be had (ChannelCount 0).
void AttachChannels(FilterRecord* record, const std::vector<std::string>& channels) {
  if (channels.empty()) return;
  auto** array = static_cast<ChannelRecord**>(ConfigAllocate(channels.size(), sizeof(ChannelRecord*)));
  if (array == nullptr) return;
  for (size_t i = 0; i < channels.size(); ++i) array[i] = FindChannelByDN(channels[i].c_str());
  record->Channels = array;
  record->ChannelCount = uint32_t(channels.size());
}

}  // namespace

const FilterCode& FilterCodeOf(char code) { return CodeTable[uint8_t(code)]; }

const char* ParseIPv4Operand(const char* cursor, const char* end, uint32_t* value) {
  Cursor c{cursor, end};
  uint32_t n;
  std::string_view field;
  if (!ReadLength(c, &n) || !c.Take(n, &field)) return nullptr;
  if (n > FILTER_IPV4_TEXT_MAX) {
    *value = 0;
  } else {
    in_addr address;
    *value = inet_pton(AF_INET, FieldCopy<FILTER_IPV4_TEXT_MAX>(field).text, &address) == 1
                 ? ntohl(address.s_addr)
                 : 0xFFFFFFFFu;
  }
  return c.at;
}

FilterRecord* ParseFilter(const char* text) {
  if (text == nullptr) return nullptr;
  Cursor c{text, text + strlen(text)};
  auto* record = static_cast<FilterRecord*>(ConfigAllocate(1, sizeof(FilterRecord)));
  if (record == nullptr) return nullptr;
  FilterCondition** tail = &record->Conditions;
  bool ok = ReadText(c, &record->Name);
  while (ok && c.Left() > 0) {
    // A code needs its combinator: a lone last character is no condition.
    if (c.Left() < 2) {
      ok = false;
      break;
    }
    auto* condition = static_cast<FilterCondition*>(ConfigAllocate(1, sizeof(FilterCondition)));
    if (condition == nullptr) {
      ok = false;
      break;
    }
    *tail = condition;
    tail = &condition->Next;
    condition->Code = c.at[0];
    condition->Combinator = c.at[1];
    c.at += 2;
    ok = ReadOperand(c, condition);
  }
  if (!ok) {
    FreeFilter(record);
    return nullptr;
  }
  return record;
}

void FreeFilter(FilterRecord* record) {
  if (record == nullptr) return;
  FreeRecordList(record->Conditions, FreeCondition);
  free(record->Channels);
  free(record->Name);
  free(record);
}

int FreeFilters() {
  FreeRecordList(FilterList, FreeFilter);
  return 1;
}

std::vector<std::string> FilterContainers(DXBContextRec* directory, const char* loggingServerDN) {
  ValueList list(directory);
  if (!list) return {};
  return ConfigurationContainers(loggingServerDN, "TAuditFilterContainers", "TAuditFilterContainer",
                                 list.get());
}

int LoadFilters(DXBContextRec* directory, const std::vector<std::string>& containers) {
  FilterRecord** tail = &FilterList;
  while (*tail) tail = &(*tail)->Next;
  ForEachDefinitionObject(
      directory, containers, "TAuditFilter", EVENT_FILTER_CONTAINER, EVENT_FILTER_OBJECT,
      [&tail](const std::string& object, const std::vector<std::string>& values, DXBValueStruct* list) {
        std::vector<std::string> channels = ValuesOf(list, DXBReadDN(object.c_str(), "TAuditChannel", list));
        for (const std::string& value : values) {
          FilterRecord* record = ParseFilter(value.c_str());
          if (record == nullptr) {
            RaiseConfigurationEvent(EVENT_FILTER_REJECTED, object, 0, value.c_str());
            continue;
          }
          AttachChannels(record, channels);
          *tail = record;
          tail = &record->Next;
        }
      });
  return 1;
}
