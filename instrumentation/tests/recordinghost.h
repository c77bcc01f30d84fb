// An in-process stand-in for the host calls and for libevpost, for the tests
// of the translation rules: the host's entry names, schema names and
// connection addresses come from tables the test fills, and every EvPostExt
// call is recorded with each of its arguments, a NULL text kept apart from
// the empty text.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

struct PostedEvent {
  std::string Component;
  uint32_t EventID = 0;
  int Severity = 7;
  int Grouping = 0;
  int Options = 0;
  std::optional<std::string> Originator;
  int OriginatorType = 0;
  std::optional<std::string> Target;
  int TargetType = 0;
  std::optional<std::string> SubTarget;
  std::optional<std::string> Text1, Text2, Text3;
  uint32_t Value1 = 0, Value2 = 0, Value3 = 0;
  int MimeType = 0;
  uint32_t DataSize = 0;
  std::optional<std::string> Data;  // the data bytes; none for a NULL pointer
  bool operator==(const PostedEvent&) const = default;
};

// Prints an event field by field (for test failures).
std::string Describe(const PostedEvent& event);

namespace recordinghost {

// Forgets every name, address and recorded event.
void Reset();
// UTF-8 names, converted to UTF-16 as the host gives them.
void SetEntry(uint32_t entryID, const std::string& name);
void SetSchema(uint32_t schemaID, const std::string& name);
void SetEntry16(uint32_t entryID, const std::u16string& name);
void SetConnection(uint32_t number, uint32_t type, const std::vector<uint8_t>& address);
// The events submitted since the last call.
std::vector<PostedEvent> Take();
// How many name lookups (entry and schema) the host answered since Reset.
int Lookups();

std::u16string UTF16(const std::string& utf8);

}  // namespace recordinghost
