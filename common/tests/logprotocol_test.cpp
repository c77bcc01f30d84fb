// The byte formats of the client protocol, as a peer sees them.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "taudit/eventwire.h"
#include "taudit/logprotocol.h"

namespace {

std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

TEST(Greeting, CarriesMarkLengthAndTextWithoutNul) {
  uint8_t out[LOGP_GREETING_MAX_BYTES];
  size_t n = EncodeGreeting("1a2b:1", out, sizeof out);
  ASSERT_EQ(n, 31u);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 29);
  EXPECT_EQ(Bytes(out + 2, 29), "Tessal Audit Linux [1a2b:1]\r\n");
  std::string_view challenge;
  ASSERT_TRUE(DecodeGreetingChallenge(Bytes(out + 2, 29), &challenge));
  EXPECT_EQ(challenge, "1a2b:1");
  EXPECT_EQ(EncodeGreeting("1a2b:1", out, 30), 0u);
}

TEST(Challenge, IsLowerHexWithoutLeadingZerosColonOne) {
  struct Case {
    uint32_t number;
    const char* text;
  } cases[] = {{0x1a2b, "1a2b:1"}, {0, "0:1"}, {0xffffffffu, "ffffffff:1"}, {0x00abcdef, "abcdef:1"}};
  for (const Case& c : cases) {
    char text[LOGP_CHALLENGE_BYTES];
    EXPECT_EQ(FormatChallenge(c.number, text), strlen(c.text));
    EXPECT_STREQ(text, c.text);
  }
}

TEST(CacheSettings, AreThe76BytesWithAZeroByte) {
  char out[128];
  ASSERT_EQ(FormatCacheSettings(out, sizeof out), LOGP_CACHE_SETTINGS_BYTES);
  std::string expected("LogCacheDir=\r\nLogCachePort=288\r\nLogCacheSecure=");
  expected.push_back('\0');
  expected += "\r\nLogReconnectInterval=600\r\n";
  EXPECT_EQ(Bytes(out, LOGP_CACHE_SETTINGS_BYTES), expected);
  EXPECT_EQ(FormatCacheSettings(out, 75), 0u);
}

TEST(ChallengeResponse, IsMd5HexOverChallengeThenCredentials) {
  char hex[33];
  ChallengeResponse("1a2b:1", "sesame", hex);
  uint8_t d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest("1a2b:1sesame", 12, d, &n, EVP_md5(), nullptr);
  char expected[33];
  for (unsigned i = 0; i < 16; ++i) snprintf(expected + 2 * i, 3, "%02x", d[i]);
  EXPECT_STREQ(hex, expected);
}

TEST(ConstantTimeEquals, ComparesContentAndLength) {
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "ab"));
  EXPECT_TRUE(ConstantTimeEquals("", ""));
}

TEST(LoginRequest, IsModeWordNameWordSecret) {
  uint8_t out[64];
  size_t n = EncodeLoginRequest(LOGP_MODE_CHALLENGE, "App", "xy", out, sizeof out);
  ASSERT_EQ(n, 1u + 4 + 3 + 4 + 2);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(LoadLE32(out + 1), 3u);
  EXPECT_EQ(Bytes(out + 5, 3), "App");
  EXPECT_EQ(LoadLE32(out + 8), 2u);
  EXPECT_EQ(Bytes(out + 12, 2), "xy");
  std::string tooLong(LOGP_MAX_LOGIN_TEXT + 1, 'a');
  uint8_t big[2048];
  EXPECT_EQ(EncodeLoginRequest(0, tooLong, "", big, sizeof big), 0u);
  EXPECT_EQ(EncodeLoginRequest(0, "App", "xy", out, 13), 0u);
}

TEST(LoginText, EndsAtFirstNulOrAfterItsBytes) {
  EXPECT_EQ(LoginText("ab\0cd", 5), "ab");
  EXPECT_EQ(LoginText("abcd", 3), "abc");
  EXPECT_EQ(LoginText("", 0), "");
}

}  // namespace
