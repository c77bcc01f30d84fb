// One audit event as the tests compare it: every argument of an EvPostExt
// call (the in-process tests record them) or every field of a record tessald
// stored (the end-to-end tests decode them), a NULL text kept apart from the
// empty text.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <optional>
#include <string>

struct AuditFields {
  std::string Component;
  uint32_t EventID = 0;
  int Severity = 7;
  int Grouping = 0;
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
  bool operator==(const AuditFields&) const = default;
};

// An event field by field, for test failures.
inline std::string Describe(const AuditFields& e) {
  auto text = [](const std::optional<std::string>& t) { return t ? "\"" + *t + "\"" : std::string("none"); };
  char head[200];
  snprintf(head, sizeof head, "{%s 0x%X sev %d group %d ", e.Component.c_str(), e.EventID, e.Severity, e.Grouping);
  char values[160];
  snprintf(values, sizeof values, " values %u %u %u mime %d size %u data ", e.Value1, e.Value2, e.Value3,
           e.MimeType, e.DataSize);
  std::string data = e.Data ? std::to_string(e.Data->size()) + " bytes" : "none";
  return head + std::string("orig ") + text(e.Originator) + "/" + std::to_string(e.OriginatorType) + " target " +
         text(e.Target) + "/" + std::to_string(e.TargetType) + " sub " + text(e.SubTarget) + " texts " +
         text(e.Text1) + " " + text(e.Text2) + " " + text(e.Text3) + values + data + "}";
}
