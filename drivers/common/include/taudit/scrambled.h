// Scrambled passwords and Base64.
//
// Channel objects keep the passwords a driver needs elsewhere as a
// ScrambledPassword: the RC4 encryption of the password, keyed with the bytes
// of a related configuration text (the user name), written in Base64. This is
// an obfuscation the stored objects and tesscfg rely on, not protection: the
// key text sits beside it. RC4 is our own (checked against the published test
// vectors), so no crypto provider has to be loaded for it.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Limits of the stored form: a password and a writing key of at most 188
// bytes give at most 252 characters, which fits a 256-byte field; a reader
// accepts keys and stored texts of up to 255 characters.
constexpr size_t SCRAMBLED_MAX_WRITE = 188;
constexpr size_t SCRAMBLED_MAX_READ = 255;
constexpr size_t SCRAMBLED_FIELD_BYTES = 256;

struct RC4State {
  uint8_t s[256];
  uint8_t i, j;
};
// The plain RC4 key schedule (no IV, no discarded output); length >= 1.
void RC4SetKey(RC4State* state, const uint8_t* key, size_t length);
// XORs length bytes of keystream onto input into output (they may be the same).
void RC4Apply(RC4State* state, const uint8_t* input, uint8_t* output, size_t length);

// Base64 length of n bytes without the NUL.
constexpr size_t B64EncodedLength(size_t n) { return (n + 2) / 3 * 4; }

// Decodes the first length characters of buffer in place, skipping CR and LF;
// an incomplete last group is dropped. Returns the number of bytes written at
// the start of buffer.
int B64Decode(char* buffer, int length);
// Writes the Base64 of length bytes and a NUL into output, which must hold
// B64EncodedLength(length) + 1 bytes; returns the number of characters.
int B64Encode(const uint8_t* input, char* output, int length);

// Reads a ScrambledPassword: 1 with the NUL-terminated password in output;
// 0, with output untouched, for a missing argument, an empty key, a key or
// stored text over 255 characters, or an output of fewer than 256 bytes.
int UndoBase64(const char* key, const char* stored, char* output, size_t outputBytes);
// Writes the ScrambledPassword of password into output (NUL-terminated) and
// returns its length; 0 with output untouched for a missing argument, an
// empty key, a key or password over 188 characters, or an output of fewer
// than 256 bytes; 0 with the empty text for an empty password.
int DoBase64(const char* key, const char* password, char* output, size_t outputBytes);
