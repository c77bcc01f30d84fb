// Notification filters: which stored events go to which channels.
//
// A filter object (class TAuditFilter in a filter container) holds one
// FilterExpression per value of its TAuditFilter attribute. An expression is
// read left to right: a three-digit name length and the name, then
// conditions, each a code character, a combinator character and the operand
// the code calls for (a 20-character number, two of them, a length-prefixed
// dotted IPv4 address or two, a length-prefixed text, or length-prefixed
// bytes). Every value becomes one FilterRecord with its own copy of the
// object's channel list. DispatchEvent (dispatch.h) evaluates them.
//
// Parsing reads only inside the value: each fixed-width field is copied into
// a bounded buffer before it is converted, so a number never runs on into
// the next condition; a field, a length or an operand that would run past
// the end of the value rejects it, and so does a code character with nothing
// after it. A bytes operand longer than 255 bytes is rejected too (its length
// field is outside the grammar).
//
// The records are built by the main thread at start-up and never change
// while the server runs; the notification thread reads them without locks.
// FreeFilters releases them after the channels have been shut down.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "taudit/driverabi.h"

struct ChannelRecord;

// Kept characters of a filter name and of a text operand.
constexpr size_t FILTER_TEXT_CHARS = 255;
// Largest bytes operand.
constexpr uint32_t FILTER_BYTES_MAX = 255;

// Widths of the fixed fields of an expression.
constexpr size_t FILTER_LENGTH_FIELD = 3;   // name, text, bytes and IPv4 lengths
constexpr size_t FILTER_NUMBER_FIELD = 20;  // a number operand
constexpr size_t FILTER_IPV4_TEXT_MAX = 15;  // longest dotted address converted

// What a condition code reads as its operand, which field of the event it
// tests and how. One table holds the grammar and the tests, so the parser and
// the evaluation cannot disagree about a code.
enum class FilterOperand : uint8_t { None, Number, TwoNumbers, IPv4, TwoIPv4, Text, Bytes };
enum class FilterField : uint8_t {
  None, EventID, Severity, SourceIP, Grouping, Value1, Value2, Value3, OriginatorType, TargetType,
  Component, Originator, Target, SubTarget, Text1, Text2, Text3, Data,
};
enum class FilterTest : uint8_t { Never, Equal, Less, Greater, Range, Equals, Contains, Bytes };
struct FilterCode {
  FilterOperand Operand;
  FilterField Field;
  FilterTest Test;
};
// Any code not in the table: no operand, never holds.
const FilterCode& FilterCodeOf(char code);

struct FilterCondition {
  char Code;
  char Combinator;   // '&', '|', '!'; anything else: the condition's own result
  uint32_t Operand1;  // number, lower bound, or the byte count of a bytes operand
  uint32_t Operand2;  // upper bound
  char* Text;         // text operand (at most FILTER_TEXT_CHARS), else NULL
  uint8_t* Bytes;     // bytes operand, NUL-terminated copy of Operand1 bytes, else NULL
  FilterCondition* Next;
};

struct FilterRecord {
  FilterCondition* Conditions;  // in text order
  uint32_t ChannelCount;
  char* Name;                   // at most FILTER_TEXT_CHARS characters
  ChannelRecord** Channels;     // ChannelCount entries, NULL where no loaded channel has the name
  FilterRecord* Next;
};

// The filters in load order. Main thread at start-up; read-only afterwards.
extern FilterRecord* FilterList;

// Parses one expression. Returns a record without channels, or NULL when the
// value is rejected (everything allocated so far is released).
FilterRecord* ParseFilter(const char* text);

// Reads a length-prefixed IPv4 operand at `cursor` (never past `end`): the
// three-character length n, then n characters of dotted address. n up to 15:
// the address as a number with the first octet in the top byte, or
// 4294967295 for text that is no address; a longer n gives 0. Returns the
// cursor after the operand, or NULL when the length is negative or the
// operand runs past `end`.
const char* ParseIPv4Operand(const char* cursor, const char* end, uint32_t* value);

// Every part of a record is allocated through ConfigAllocate (configobjects.h).
// Releases one record with its conditions, operands, channel array and name.
void FreeFilter(FilterRecord* record);

// Releases every record of FilterList. Returns 1.
int FreeFilters();

// The filter containers of the logging-server object: the values of
// TAuditFilterContainers, else the TAuditFilterContainer objects in "Logging
// Services", else those in the logging-server object. They hold both the
// filter and the heartbeat objects.
std::vector<std::string> FilterContainers(DXBContextRec* directory, const char* loggingServerDN);

// The filter part of the notification configuration, after the channels:
// raises 0x1000F per container and 0x10010 per object, parses every value of
// every enabled TAuditFilter object of the enabled containers (0x10011 for a
// rejected value) and gives each record the object's TAuditChannel channels.
// Returns 1.
int LoadFilters(DXBContextRec* directory, const std::vector<std::string>& containers);

