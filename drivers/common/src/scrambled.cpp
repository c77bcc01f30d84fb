// RC4, Base64 and the ScrambledPassword form built on them.
#include "taudit/scrambled.h"

#include <string.h>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kMarker = 0xFF;

struct DecodeTable {
  uint8_t value[256];
  constexpr DecodeTable() : value{} {
    for (int i = 0; i < 256; ++i) value[i] = kMarker;
    for (int i = 0; i < 64; ++i) value[uint8_t(kAlphabet[i])] = uint8_t(i);
  }
};
constexpr DecodeTable kDecode;

// Wipes a work buffer that held a password, in a way the compiler keeps.
void Wipe(void* buffer, size_t bytes) {
  volatile uint8_t* p = static_cast<volatile uint8_t*>(buffer);
  while (bytes--) *p++ = 0;
}

}  // namespace

void RC4SetKey(RC4State* state, const uint8_t* key, size_t length) {
  for (int i = 0; i < 256; ++i) state->s[i] = uint8_t(i);
  uint8_t j = 0;
  for (int i = 0; i < 256; ++i) {
    j = uint8_t(j + state->s[i] + key[size_t(i) % length]);
    uint8_t t = state->s[i];
    state->s[i] = state->s[j];
    state->s[j] = t;
  }
  state->i = state->j = 0;
}

void RC4Apply(RC4State* state, const uint8_t* input, uint8_t* output, size_t length) {
  uint8_t i = state->i, j = state->j;
  for (size_t n = 0; n < length; ++n) {
    i = uint8_t(i + 1);
    j = uint8_t(j + state->s[i]);
    uint8_t t = state->s[i];
    state->s[i] = state->s[j];
    state->s[j] = t;
    output[n] = input[n] ^ state->s[uint8_t(state->s[i] + state->s[j])];
  }
  state->i = i;
  state->j = j;
}

int B64Decode(char* buffer, int length) {
  int r = 0, w = 0;
  while (r < length) {
    uint8_t group[4];
    int got = 0;
    while (got < 4 && r < length) {
      char c = buffer[r++];
      if (c == '\r' || c == '\n') continue;
      group[got++] = uint8_t(c);
    }
    if (got < 4) break;
    uint8_t a = kDecode.value[group[0]], b = kDecode.value[group[1]];
    uint8_t c = kDecode.value[group[2]], d = kDecode.value[group[3]];
    buffer[w++] = char(uint8_t(a << 2 | (b >> 4 & 0x3)));
    buffer[w++] = char(uint8_t(b << 4 | (c >> 2 & 0xF)));
    buffer[w++] = char(uint8_t(c << 6 | (d & 0x3F)));
    if (group[3] == '=') {
      --w;
      if (group[2] == '=') --w;
    }
  }
  return w;
}

int B64Encode(const uint8_t* input, char* output, int length) {
  int w = 0;
  for (int r = 0; r < length; r += 3) {
    uint32_t a = input[r];
    uint32_t b = r + 1 < length ? input[r + 1] : 0;
    uint32_t c = r + 2 < length ? input[r + 2] : 0;
    output[w++] = kAlphabet[a >> 2];
    output[w++] = kAlphabet[(a & 0x3) << 4 | b >> 4];
    output[w++] = kAlphabet[(b & 0xF) << 2 | c >> 6];
    output[w++] = kAlphabet[c & 0x3F];
  }
  if (length % 3 != 0) {
    for (int k = 0; k < 3 - length % 3; ++k) output[w - 1 - k] = '=';
  }
  output[w] = '\0';
  return w;
}

namespace {

// The lengths of key and text when all three arguments are given, the key
// is 1 to `limit` characters, the text at most `limit`, and the output holds
// a 256-byte field; false otherwise.
bool Lengths(const char* key, const char* text, const char* output, size_t outputBytes,
             size_t limit, size_t* keyLength, size_t* textLength) {
  if (key == nullptr || text == nullptr || output == nullptr) return false;
  *keyLength = strnlen(key, limit + 1);
  *textLength = strnlen(text, limit + 1);
  return *keyLength != 0 && *keyLength <= limit && *textLength <= limit &&
         outputBytes >= SCRAMBLED_FIELD_BYTES;
}

// RC4 keyed with the bytes of key over length bytes.
void Scramble(const char* key, size_t keyLength, const void* input, void* output, size_t length) {
  RC4State state;
  RC4SetKey(&state, reinterpret_cast<const uint8_t*>(key), keyLength);
  RC4Apply(&state, static_cast<const uint8_t*>(input), static_cast<uint8_t*>(output), length);
  Wipe(&state, sizeof state);
}

}  // namespace

int UndoBase64(const char* key, const char* stored, char* output, size_t outputBytes) {
  size_t keyLength, storedLength;
  if (!Lengths(key, stored, output, outputBytes, SCRAMBLED_MAX_READ, &keyLength, &storedLength))
    return 0;
  char work[SCRAMBLED_FIELD_BYTES];
  memcpy(work, stored, storedLength);
  int n = B64Decode(work, int(storedLength));
  Scramble(key, keyLength, work, output, size_t(n));
  output[n] = '\0';
  Wipe(work, sizeof work);
  return 1;
}

int DoBase64(const char* key, const char* password, char* output, size_t outputBytes) {
  size_t keyLength, passwordLength;
  if (!Lengths(key, password, output, outputBytes, SCRAMBLED_MAX_WRITE, &keyLength, &passwordLength))
    return 0;
  uint8_t work[SCRAMBLED_FIELD_BYTES];
  Scramble(key, keyLength, password, work, passwordLength);
  int written = B64Encode(work, output, int(passwordLength));
  Wipe(work, sizeof work);
  return written;
}
