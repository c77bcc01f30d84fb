// The one codec for the little-endian words of the wire and of stored files.
//
// Nothing copies a struct onto the wire: the server, the submission library
// and the tests all go through these functions, so they cannot disagree.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "taudit/eventrecord.h"

inline uint32_t LoadLE32(const uint8_t* bytes) {
  return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
         uint32_t(bytes[3]) << 24;
}

inline void StoreLE32(uint8_t* bytes, uint32_t value) {
  bytes[0] = uint8_t(value);
  bytes[1] = uint8_t(value >> 8);
  bytes[2] = uint8_t(value >> 16);
  bytes[3] = uint8_t(value >> 24);
}

// Requests after login: two words, the command and its argument.
constexpr size_t REQUEST_BYTES = 8;

inline void EncodeRequest(uint8_t out[REQUEST_BYTES], uint32_t command, uint32_t argument) {
  StoreLE32(out, command);
  StoreLE32(out + 4, argument);
}

inline void DecodeRequest(const uint8_t in[REQUEST_BYTES], uint32_t* command, uint32_t* argument) {
  *command = LoadLE32(in);
  *argument = LoadLE32(in + 4);
}

// Writes the first `bytes` bytes of the header (EVENT_SHORT_HEADER_BYTES or
// EVENT_HEADER_BYTES) as little-endian words.
void EncodeEventHeader(const EventHeader& header, uint8_t* out, size_t bytes);

// Reads a header of `bytes` bytes (EVENT_SHORT_HEADER_BYTES or
// EVENT_HEADER_BYTES); the words beyond a short header read 0.
void DecodeEventHeader(const uint8_t* in, size_t bytes, EventHeader* header);
