// ServerPassword: the MD5 form without a secret file, the keyed form with it,
// and the refusal to fall back to the weak form when the file is there but
// unusable.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "taudit/md5.h"
#include "taudit/serverpassword.h"

namespace {

// Digests as the derivation writes them: 32 lower-case hexadecimal digits.
std::string Hex(const uint8_t* d, size_t n) {
  char hex[2 * MD5_DIGEST_BYTES + 1];
  return n == MD5_DIGEST_BYTES ? (MD5DigestToHex(d, hex), std::string(hex)) : std::string();
}

const uint8_t kIdentifier[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

std::string Message(const std::string& tree) {
  return std::string(reinterpret_cast<const char*>(kIdentifier), 16) + tree;
}

class ServerPasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/serverpwXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { system(("rm -rf " + dir_).c_str()); }
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string dir_;
};

TEST(DecodeServerIdentifier, NeedsExactly32Characters) {
  uint8_t bytes[16];
  EXPECT_EQ(DecodeServerIdentifier(std::string(31, 'a'), bytes), 0);
  EXPECT_EQ(DecodeServerIdentifier(std::string(33, 'a'), bytes), 0);
  ASSERT_EQ(DecodeServerIdentifier("00112233445566778899aabbccddeeff", bytes), 1);
  EXPECT_EQ(memcmp(bytes, kIdentifier, 16), 0);
}

TEST(DecodeServerIdentifier, ReadsPairsAsTheStandardConversionDoes) {
  uint8_t upper[16], lower[16];
  ASSERT_EQ(DecodeServerIdentifier("00112233445566778899AABBCCDDEEFF", upper), 1);
  ASSERT_EQ(DecodeServerIdentifier("00112233445566778899aabbccddeeff", lower), 1);
  EXPECT_EQ(memcmp(upper, lower, 16), 0);
  // " 7" skips the blank, "zz" is unreadable, "-1" wraps to 0xff, "7z" stops after 7.
  uint8_t odd[16];
  ASSERT_EQ(DecodeServerIdentifier(" 7zz-17z000000000000000000000000", odd), 1);
  EXPECT_EQ(odd[0], 0x07);
  EXPECT_EQ(odd[1], 0x00);
  EXPECT_EQ(odd[2], 0xff);
  EXPECT_EQ(odd[3], 0x07);
}

TEST_F(ServerPasswordTest, WithoutTheSecretFileIsMd5OverIdentifierAndTree) {
  char password[SERVER_PASSWORD_BYTES];
  ASSERT_EQ(DeriveServerPassword(kIdentifier, "T1", password, (dir_ + "/absent").c_str()), 1);
  std::string m = Message("T1");
  uint8_t d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(m.data(), m.size(), d, &n, EVP_md5(), nullptr);
  EXPECT_EQ(password, Hex(d, 16));
}

TEST_F(ServerPasswordTest, WithTheSecretFileIsTruncatedHmacSha256) {
  std::string secret = "0123456789abcdef0123456789abcdef";
  for (const std::string& content : {secret, secret + "\n", secret + "\r\n"}) {
    std::string path = Write("secret", content);
    char password[SERVER_PASSWORD_BYTES];
    ASSERT_EQ(DeriveServerPassword(kIdentifier, "T1", password, path.c_str()), 1);
    std::string m = Message("T1");
    uint8_t d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    HMAC(EVP_sha256(), secret.data(), int(secret.size()), reinterpret_cast<const uint8_t*>(m.data()),
         m.size(), d, &n);
    EXPECT_EQ(password, Hex(d, 16));
  }
}

TEST_F(ServerPasswordTest, SecretDecidesThePassword) {
  char a[SERVER_PASSWORD_BYTES], b[SERVER_PASSWORD_BYTES];
  ASSERT_EQ(DeriveServerPassword(kIdentifier, "T1", a, Write("a", std::string(16, 'a')).c_str()), 1);
  ASSERT_EQ(DeriveServerPassword(kIdentifier, "T1", b, Write("b", std::string(16, 'b')).c_str()), 1);
  EXPECT_STRNE(a, b);
}

TEST_F(ServerPasswordTest, UnusableSecretFileFailsInsteadOfFallingBack) {
  struct Case {
    const char* why;
    std::string path;
  } cases[] = {
      {"too short", Write("short", std::string(15, 'x'))},
      {"too long", Write("long", std::string(SERVER_SECRET_MAX_BYTES + 1, 'x'))},
      {"empty", Write("empty", "")},
      {"not a file", dir_},
  };
  for (const Case& c : cases) {
    char password[SERVER_PASSWORD_BYTES] = "x";
    EXPECT_EQ(DeriveServerPassword(kIdentifier, "T1", password, c.path.c_str()), 0) << c.why;
    EXPECT_STREQ(password, "") << c.why;
  }
}

TEST(ServerSecretPath, ComesFromTheSetting) {
  unsetenv("TAUDIT_SERVER_SECRET");
  EXPECT_STREQ(ServerSecretPath(), SERVER_SECRET_DEFAULT_PATH);
  setenv("TAUDIT_SERVER_SECRET", "/tmp/x.secret", 1);
  EXPECT_STREQ(ServerSecretPath(), "/tmp/x.secret");
  unsetenv("TAUDIT_SERVER_SECRET");
}

}  // namespace
