// MD5 written from RFC 1321: the four rounds, the sine-derived constants and
// the padding exactly as the standard gives them.
#include "taudit/md5.h"

namespace {

constexpr uint8_t kPadding[64] = {0x80};

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

constexpr unsigned kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

void MD5CopyBytes(uint8_t* to, const uint8_t* from, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) to[i] = from[i];
}

void MD5FillBytes(void* to, uint8_t value, uint32_t n) {
  // Through a volatile pointer, so that clearing a state that is not read
  // again is not optimised away.
  volatile uint8_t* p = static_cast<volatile uint8_t*>(to);
  for (uint32_t i = 0; i < n; ++i) p[i] = value;
}

void MD5LoadWords(uint32_t* words, const uint8_t* bytes, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i, bytes += 4)
    words[i] = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
               uint32_t(bytes[3]) << 24;
}

void MD5StoreWords(uint8_t* bytes, const uint32_t* words, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i, bytes += 4) {
    bytes[0] = uint8_t(words[i]);
    bytes[1] = uint8_t(words[i] >> 8);
    bytes[2] = uint8_t(words[i] >> 16);
    bytes[3] = uint8_t(words[i] >> 24);
  }
}

inline uint32_t Rotate(uint32_t x, unsigned n) { return x << n | x >> (32 - n); }

void MD5CompressBlock(uint32_t chain[4], const uint8_t block[64]) {
  uint32_t x[16];
  MD5LoadWords(x, block, 16);
  uint32_t a = chain[0], b = chain[1], c = chain[2], d = chain[3];
  for (unsigned i = 0; i < 64; ++i) {
    uint32_t f;
    unsigned k;
    switch (i / 16) {
      case 0: f = (b & c) | (~b & d); k = i; break;
      case 1: f = (b & d) | (c & ~d); k = (5 * i + 1) % 16; break;
      case 2: f = b ^ c ^ d; k = (3 * i + 5) % 16; break;
      default: f = c ^ (b | ~d); k = (7 * i) % 16; break;
    }
    uint32_t t = d;
    d = c;
    c = b;
    b = b + Rotate(a + f + kSine[i] + x[k], kShift[i / 16][i % 4]);
    a = t;
  }
  chain[0] += a;
  chain[1] += b;
  chain[2] += c;
  chain[3] += d;
  MD5FillBytes(x, 0, sizeof x);
}

}  // namespace

void MD5Reset(MD5State* s) {
  s->State[0] = 0x67452301;
  s->State[1] = 0xefcdab89;
  s->State[2] = 0x98badcfe;
  s->State[3] = 0x10325476;
  s->Count[0] = s->Count[1] = 0;
}

void MD5AddData(MD5State* s, const void* data, uint32_t length) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  uint32_t have = (s->Count[0] >> 3) & 0x3f;
  uint32_t bitsLow = length << 3;
  s->Count[0] += bitsLow;
  if (s->Count[0] < bitsLow) s->Count[1] += 1;
  s->Count[1] += length >> 29;

  uint32_t room = 64 - have;
  uint32_t i = 0;
  if (length >= room) {
    MD5CopyBytes(s->Buffer + have, bytes, room);
    MD5CompressBlock(s->State, s->Buffer);
    for (i = room; length - i >= 64; i += 64) MD5CompressBlock(s->State, bytes + i);
    have = 0;
  }
  MD5CopyBytes(s->Buffer + have, bytes + i, length - i);
}

void MD5GetDigest(uint8_t digest[MD5_DIGEST_BYTES], MD5State* s) {
  uint8_t bits[8];
  MD5StoreWords(bits, s->Count, 2);
  uint32_t have = (s->Count[0] >> 3) & 0x3f;
  MD5AddData(s, kPadding, have < 56 ? 56 - have : 120 - have);
  MD5AddData(s, bits, 8);
  MD5StoreWords(digest, s->State, 4);
  MD5FillBytes(s, 0, sizeof *s);
}

void MD5DigestToHex(const uint8_t digest[MD5_DIGEST_BYTES], char hex[2 * MD5_DIGEST_BYTES + 1]) {
  static const char kDigits[] = "0123456789abcdef";
  for (unsigned i = 0; i < MD5_DIGEST_BYTES; ++i) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 15];
  }
  hex[2 * MD5_DIGEST_BYTES] = '\0';
}
