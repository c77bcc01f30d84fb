// An in-process stand-in for the host calls and for libevpost, for the tests
// of the translation rules: the host's entry names, schema names and
// connection addresses come from tables the test fills, and every EvPostExt
// call is recorded with each of its arguments.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "auditfields.h"

// What the recording EvPostExt saw of one call (its options word is 0 for
// every event the module sends, and is checked so).
struct PostedEvent : AuditFields {
  int Options = 0;
  bool operator==(const PostedEvent&) const = default;
};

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
