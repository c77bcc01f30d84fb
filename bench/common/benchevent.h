// The events the benchmarks send through the drivers: the typical
// directory event the storage benchmarks store, and the helper that lays out
// any bench event's text parts.
#pragma once

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <initializer_list>

#include "taudit/eventrecord.h"

// One text part of a bench event: the header's length word and its text.
struct BenchPart {
  uint32_t EventHeader::*length;
  const char* text;
};

// Copies the parts, each with its NUL, one after the other into the payload,
// sets their lengths and places them; the caller has set the flags that name
// them. Aborts when they do not fit (a benchmark's own fault).
inline void BenchPlaceParts(EventRecord* record, std::initializer_list<BenchPart> parts) {
  uint32_t at = 0;
  for (const BenchPart& part : parts) {
    size_t n = strlen(part.text) + 1;
    if (at + n > sizeof record->Payload) abort();
    memcpy(record->Payload + at, part.text, n);
    record->Header.*part.length = uint32_t(n);
    at += uint32_t(n);
  }
  if (!EventPlaceParts(record, at, nullptr)) abort();
}

// A typical directory event: component, originator, target, two texts.
struct BenchEvent {
  EventRecord record{};
  BenchEvent() {
    record.Header.Flags = EVF_ORIGINATOR | EVF_TARGET | EVF_TEXT1 | EVF_TEXT2;
    record.Header.EventID = 0xB0013;
    record.Header.Severity = 7;
    record.Header.ClientTimestamp = uint32_t(time(nullptr));
    record.ServerTimestamp = record.Header.ClientTimestamp;
    record.SourceIP = 0x0A010203;
    BenchPlaceParts(&record, {{&EventHeader::ComponentLength, "Quillon\\Directory"},
                              {&EventHeader::OriginatorLength, "\\T1\\ORG\\admin"},
                              {&EventHeader::TargetLength, "\\T1\\ORG\\Users\\jsmith"},
                              {&EventHeader::Text1Length, "Login Intruder Attempts"},
                              {&EventHeader::Text2Length, "value changed from 2 to 3"}});
  }
};
