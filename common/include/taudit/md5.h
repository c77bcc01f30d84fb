// MD5 message digest (RFC 1321), our own implementation.
//
// Used for the logging-server identifier and its directory password and for
// the challenge login. The state belongs to the caller; the functions keep
// nothing of their own, so separate states may be used from separate threads.
#pragma once

#include <stdint.h>

struct MD5State {
  uint32_t State[4];   // chaining words A, B, C, D
  uint32_t Count[2];   // message length in bits, low word first
  uint8_t Buffer[64];  // bytes of an incomplete block
};

constexpr unsigned MD5_DIGEST_BYTES = 16;

void MD5Reset(MD5State* state);
void MD5AddData(MD5State* state, const void* bytes, uint32_t length);
// Pads, writes the 16 digest bytes and clears the whole state to zero bytes;
// reset the state before using it again.
void MD5GetDigest(uint8_t digest[MD5_DIGEST_BYTES], MD5State* state);

// The 32 lower-case hexadecimal digits of a digest, NUL-terminated (33 bytes).
void MD5DigestToHex(const uint8_t digest[MD5_DIGEST_BYTES], char hex[2 * MD5_DIGEST_BYTES + 1]);
