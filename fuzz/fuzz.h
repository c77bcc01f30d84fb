// The frame of a fuzz target: each target defines LLVMFuzzerTestOneInput
// for one parser that outside input reaches. Built with clang's
// -fsanitize=fuzzer it is a libFuzzer program (fuzz/run); built with
// replay.cpp it runs a seed corpus once, as the regression test CTest runs.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "taudit/eventrecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// The input as a NUL-terminated text (the parsers take C strings).
inline std::string FuzzText(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// An event with each text and some data, built once (its part pointers
// point into its own payload).
inline const EventRecord* SampleEvent() {
  static EventRecord r{};
  static const bool built = [] {
    static const char parts[] = "Comp\0Orig\0Targ\0Sub\0one\0two\0three\0\x01\x02\x03";
    r.Header.Flags = EVF_ORIGINATOR | EVF_TARGET | EVF_SUBTARGET | EVF_TEXT1 | EVF_TEXT2 | EVF_TEXT3 | EVF_DATA;
    r.Header.ComponentLength = 5;
    r.Header.OriginatorLength = 5;
    r.Header.TargetLength = 5;
    r.Header.SubTargetLength = 4;
    r.Header.Text1Length = 4;
    r.Header.Text2Length = 4;
    r.Header.Text3Length = 6;
    r.Header.DataSize = 3;
    r.Header.EventID = 0x000B0001;
    r.Header.Severity = 7;
    memcpy(r.Payload, parts, sizeof parts - 1);
    r.ServerTimestamp = 1040119877;
    r.SourceIP = 0xC0A80001;
    return EventPlaceParts(&r, sizeof parts - 1, nullptr) == 1;
  }();
  (void)built;
  return &r;
}
