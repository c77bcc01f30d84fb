// The data table of the general-record event types: one row per type, read
// by one rule (translate_general.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "translate.h"

namespace quiltranslate {

// A target or subtarget term of a row.
struct GeneralTerm {
  enum : uint8_t {
    None,          // no text
    Entry,         // entry name of +Offset
    Schema,        // schema name of +Offset
    SchemaOrNone,  // schema name of +Offset, none when the lookup fails
    RecordText,    // the UTF-16 text behind the record's pointer
    InlineUTF16,   // the UTF-16 text inside the record from +Offset
    InlineText,    // the 8-bit text inside the record from +Offset
    PointerText,   // the 8-bit text behind the record's pointer, from its byte Offset; none for NULL
    Empty,         // the empty text
    Server,        // this server's name
  } Kind;
  uint8_t Offset;
};

// How a row's events are made beyond the row's fields.
enum class GeneralKind : uint8_t {
  Row,              // one event of the row
  NoVerbTest,       // 92: component and ID only, whatever the verb
  Skulker,          // 93: no verb test, texts from +0 and +4
  TwoEvents,        // 82, 107: the names as texts first, then the row
  Login,            // 100
  Stream,           // 124: the ID by the word at +24
  MoveTree,         // 149: target and ID by the word at +32
  OrphanPartition,  // 180: the ID by the word at +24
};

struct GeneralRow {
  uint8_t Type;
  const char* Component;
  uint16_t Number;  // the event number n (ID 0x000B0000 | n)
  OriginatorForm Originator;
  GeneralTerm Target;
  GeneralTerm SubTarget;
  uint8_t Value1;    // offset of the word sent as value1; 0: none
  uint8_t Value2;    // likewise value2
  uint8_t Grouping = 0;  // offset of the word sent as grouping; 0: TransactionID
  GeneralKind Kind = GeneralKind::Row;
};

extern const GeneralRow kGeneralRows[];
extern const size_t kGeneralRowCount;
const GeneralRow* FindGeneralRow(uint32_t type);

}  // namespace quiltranslate
