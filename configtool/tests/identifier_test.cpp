// The logging server's identifier and password, and the server secret file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string.h>

#include <filesystem>
#include <string>

#include "defaultobjects.h"
#include "serversecret.h"
#include "taudit/serverpassword.h"
#include "tooltest.h"

namespace {

using tooltest::ReadFile;
using tooltest::TempDir;
using tooltest::WriteFile;

// Computed apart from this code: MD5 over the 22 bytes "Srv1 Logging Server\T1";
// the password over the 16 digest bytes and "T1", as MD5 without a secret and
// as the first 16 bytes of HMAC-SHA256 keyed by the secret with one.
struct Vector {
  const char* ShortName;
  const char* Tree;
  const char* Secret;  // nullptr: no secret file
  const char* Identifier;
  const char* Password;
};
const Vector kIdentifierAndPassword[] = {
    {"Srv1 Logging Server", "T1", nullptr, "cca72b18b3f068c90e5a3c5a89aef232", "68cb9586d95dafeb1dbe2abf0f45bc47"},
    {"Srv1 Logging Server", "T1", "0123456789abcdef0123456789abcdef\n", "cca72b18b3f068c90e5a3c5a89aef232",
     "66c4564666acad011af96b88d8d5aa7d"},
};

TEST(IdentifierAndPassword, TestVectors) {
  for (const Vector& v : kIdentifierAndPassword) {
    TempDir dir;
    std::string secret = dir.File("server.secret");
    if (v.Secret) WriteFile(secret, v.Secret);
    uint8_t bytes[MD5_DIGEST_BYTES];
    EXPECT_EQ(ComputeServerIdentifier(v.ShortName, v.Tree, bytes), v.Identifier);
    char password[SERVER_PASSWORD_BYTES];
    ASSERT_EQ(DeriveServerPassword(bytes, v.Tree, password, secret.c_str()), 1);
    EXPECT_STREQ(password, v.Password);
    // tessald decodes the stored identifier back to the same bytes.
    uint8_t decoded[SERVER_IDENTIFIER_BYTES];
    ASSERT_EQ(DecodeServerIdentifier(v.Identifier, decoded), 1);
    EXPECT_EQ(0, memcmp(decoded, bytes, sizeof bytes));
  }
}

TEST(IdentifierAndPassword, ShortNameNotFullName) {
  EXPECT_NE(ComputeServerIdentifier("Srv1 Logging Server", "T1"),
            ComputeServerIdentifier("\\T1\\Logging Services\\Srv1 Logging Server", "T1"));
  EXPECT_EQ(ComputeServerIdentifier("Srv1 Logging Server", "T1"), ComputeServerIdentifier("Srv1 Logging Server", "T1"));
  EXPECT_NE(ComputeServerIdentifier("Srv1 Logging Server", "T1"), ComputeServerIdentifier("Srv1 Logging Server", "T2"));
}

TEST(ServerSecret, MadeOnceRandomAndPrivate) {
  TempDir dir;
  const std::string path = dir.File("etc/opt/taudit/server.secret");  // parents are made
  std::string error;
  ASSERT_EQ(EnsureServerSecret(path.c_str(), &error), 1) << error;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string first = ReadFile(path);
  ASSERT_EQ(first.size(), 65u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(first.back(), '\n');

  // A second call keeps the secret, so the derived password stays.
  ASSERT_EQ(EnsureServerSecret(path.c_str(), &error), 1);
  EXPECT_EQ(ReadFile(path), first);

  TempDir other;
  const std::string second = other.File("server.secret");
  ASSERT_EQ(EnsureServerSecret(second.c_str(), &error), 1);
  EXPECT_NE(ReadFile(second), first);

  // No temporary file stays behind.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(other.Path())) ++entries;
  EXPECT_EQ(entries, 1);

  // The derivation reads it (a key of 64 bytes after the line end goes).
  uint8_t id[SERVER_IDENTIFIER_BYTES] = {};
  char password[SERVER_PASSWORD_BYTES];
  EXPECT_EQ(DeriveServerPassword(id, "T1", password, path.c_str()), 1);
}

TEST(ServerSecret, UnwritablePlaceIsReported) {
  TempDir dir;
  WriteFile(dir.File("file"), "x");
  const std::string path = dir.File("file/server.secret");  // a parent that is a file
  std::string error;
  EXPECT_EQ(EnsureServerSecret(path.c_str(), &error), 0);
  EXPECT_NE(error.find(path), std::string::npos) << error;
}

}  // namespace
