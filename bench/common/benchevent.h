// The event the storage benchmarks store: a typical directory event.
#pragma once

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "taudit/eventrecord.h"

// A typical directory event: component, originator, target, two texts.
struct BenchEvent {
  EventRecord record{};
  BenchEvent() {
    const char* parts[] = {"Quillon\\Directory", "\\T1\\ORG\\admin", "\\T1\\ORG\\Users\\jsmith",
                           "Login Intruder Attempts", "value changed from 2 to 3"};
    uint32_t EventHeader::*lengths[] = {&EventHeader::ComponentLength, &EventHeader::OriginatorLength,
                                        &EventHeader::TargetLength, &EventHeader::Text1Length,
                                        &EventHeader::Text2Length};
    record.Header.Flags = EVF_ORIGINATOR | EVF_TARGET | EVF_TEXT1 | EVF_TEXT2;
    uint32_t at = 0;
    for (int i = 0; i < 5; ++i) {
      size_t n = strlen(parts[i]) + 1;
      memcpy(record.Payload + at, parts[i], n);
      record.Header.*lengths[i] = uint32_t(n);
      at += uint32_t(n);
    }
    record.Header.EventID = 0xB0013;
    record.Header.Severity = 7;
    record.Header.ClientTimestamp = uint32_t(time(nullptr));
    record.ServerTimestamp = record.Header.ClientTimestamp;
    record.SourceIP = 0x0A010203;
    if (!EventPlaceParts(&record, at, nullptr)) abort();
  }
};
