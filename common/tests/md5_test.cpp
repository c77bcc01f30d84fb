// MD5 against the RFC 1321 test suite, and fed in pieces across the block
// boundaries against OpenSSL's digest as an independent reference.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "taudit/md5.h"

namespace {

std::string Hex(const uint8_t* d) {
  char hex[33];
  MD5DigestToHex(d, hex);
  return hex;
}

std::string DigestInPieces(const std::vector<uint8_t>& message, size_t piece) {
  MD5State s;
  MD5Reset(&s);
  for (size_t at = 0; at < message.size(); at += piece) {
    size_t n = std::min(piece, message.size() - at);
    MD5AddData(&s, message.data() + at, uint32_t(n));
  }
  MD5AddData(&s, message.data(), 0);
  uint8_t d[16];
  MD5GetDigest(d, &s);
  return Hex(d);
}

std::string ReferenceDigest(const std::vector<uint8_t>& message) {
  uint8_t d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(message.data(), message.size(), d, &n, EVP_md5(), nullptr);
  return Hex(d);
}

struct Rfc1321Vector {
  const char* message;
  const char* digest;
};

const Rfc1321Vector kRfc1321Suite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(MD5, Rfc1321TestSuite) {
  for (const auto& v : kRfc1321Suite) {
    std::string m = v.message;
    EXPECT_EQ(DigestInPieces({m.begin(), m.end()}, m.size() ? m.size() : 1), v.digest) << m;
  }
}

TEST(MD5, EmptyMessageStraightFromReset) {
  MD5State s;
  MD5Reset(&s);
  uint8_t d[16];
  MD5GetDigest(d, &s);
  EXPECT_EQ(Hex(d), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(MD5, StateReadsZeroAfterDigest) {
  MD5State s;
  MD5Reset(&s);
  MD5AddData(&s, "some bytes that stay in the buffer", 34);
  uint8_t d[16];
  MD5GetDigest(d, &s);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&s);
  for (size_t i = 0; i < sizeof s; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
}

// Every message length around one and two blocks, fed in pieces whose sizes
// straddle the 55/56 padding limit and the 64-byte block.
TEST(MD5, PiecesAcrossBlockBoundariesMatchWholeMessage) {
  const size_t kPieces[] = {1, 7, 55, 56, 57, 63, 64, 65, 128};
  for (size_t length = 0; length <= 200; ++length) {
    std::vector<uint8_t> m(length);
    for (size_t i = 0; i < length; ++i) m[i] = uint8_t(i * 131 + 7);
    std::string want = ReferenceDigest(m);
    for (size_t piece : kPieces) ASSERT_EQ(DigestInPieces(m, piece), want) << length << "/" << piece;
  }
}

TEST(MD5, MillionBytesInUnevenPieces) {
  std::vector<uint8_t> m(1000000, 'a');
  EXPECT_EQ(DigestInPieces(m, 999), "7707d6ae4e027c70eea2a935c2296f21");
}

}  // namespace
