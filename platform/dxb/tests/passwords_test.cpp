// The stored password form: salted, slow, checkable, and strict about what
// it accepts as a hash.
#include <gtest/gtest.h>

#include "dxb.h"
#include "passwords.h"

namespace dxb {
namespace {

TEST(Passwords, HashesMatchOnlyTheirPassword) {
  std::string hash;
  ASSERT_EQ(HashPassword("logger-pw", 1000, hash), DXB_OK);
  EXPECT_TRUE(PasswordMatches("logger-pw", hash));
  EXPECT_FALSE(PasswordMatches("logger-pW", hash));
  EXPECT_FALSE(PasswordMatches("", hash));
  EXPECT_FALSE(PasswordMatches(std::string("logger-pw\0x", 11), hash));
  EXPECT_EQ(hash.find("logger-pw"), std::string::npos);
  EXPECT_EQ(hash.rfind("pbkdf2-sha256$1000$", 0), 0u);
  EXPECT_TRUE(IsPasswordHash(hash));
}

TEST(Passwords, EachHashHasItsOwnSalt) {
  std::string a, b;
  ASSERT_EQ(HashPassword("same", 1000, a), DXB_OK);
  ASSERT_EQ(HashPassword("same", 1000, b), DXB_OK);
  EXPECT_NE(a, b);
  EXPECT_TRUE(PasswordMatches("same", a));
  EXPECT_TRUE(PasswordMatches("same", b));
}

TEST(Passwords, IterationCountsAreKeptInBounds) {
  std::string hash;
  ASSERT_EQ(HashPassword("x", 1, hash), DXB_OK);
  EXPECT_EQ(hash.rfind("pbkdf2-sha256$1000$", 0), 0u);
  EXPECT_TRUE(PasswordMatches("x", hash));
}

TEST(Passwords, EmptyPasswordsHashToo) {
  std::string hash;
  ASSERT_EQ(HashPassword("", 1000, hash), DXB_OK);
  EXPECT_TRUE(PasswordMatches("", hash));
  EXPECT_FALSE(PasswordMatches(" ", hash));
}

const char* const kNotHashes[] = {
    "",
    "logger-pw",
    "pbkdf2-sha256$1000$AAAAAAAAAAAAAAAAAAAAAA==",
    "pbkdf2-sha1$1000$AAAAAAAAAAAAAAAAAAAAAA==$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
    "pbkdf2-sha256$999$AAAAAAAAAAAAAAAAAAAAAA==$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
    "pbkdf2-sha256$01000$AAAAAAAAAAAAAAAAAAAAAA==$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
    "pbkdf2-sha256$+1000$AAAAAAAAAAAAAAAAAAAAAA==$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
    "pbkdf2-sha256$4294967296$AAAAAAAAAAAAAAAAAAAAAA==$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
    "pbkdf2-sha256$1000$AAAAAAAAAAAAAAAAAAAAAA=$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
    "pbkdf2-sha256$1000$AAAAAAAAAAAAAAAAAAAAAB==$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
    "pbkdf2-sha256$1000$AAAAAAAAAAAAAAAAAAAAAA==$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
    "pbkdf2-sha256$1000$AAAAAAAAAAAAAAAAAAAAAA==$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=$",
    "pbkdf2-sha256$1000$AAAAAAAAAAAAAAAAAAAA AA==$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
};

TEST(Passwords, MalformedHashesMatchNothing) {
  EXPECT_TRUE(IsPasswordHash(
      "pbkdf2-sha256$1000$AAAAAAAAAAAAAAAAAAAAAA==$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="));
  for (const char* h : kNotHashes) {
    SCOPED_TRACE(h);
    EXPECT_FALSE(IsPasswordHash(h));
    EXPECT_FALSE(PasswordMatches("", h));
  }
}

}  // namespace
}  // namespace dxb
