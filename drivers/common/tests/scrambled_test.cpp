// RC4 against the published vectors, Base64, and ScrambledPassword limits.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "taudit/scrambled.h"

namespace {

std::vector<uint8_t> Hex(const char* text) {
  std::vector<uint8_t> bytes;
  for (const char* p = text; p[0] && p[1]; p += 2) {
    if (*p == ' ') {
      --p;
      continue;
    }
    bytes.push_back(uint8_t(std::stoi(std::string(p, 2), nullptr, 16)));
  }
  return bytes;
}

struct RC4Vector {
  const char* key;
  size_t offset;
  const char* stream;  // 16 bytes of keystream at offset
};

// RFC 6229, section 2: keystream of the plain key schedule at several offsets.
const RC4Vector kRfc6229[] = {
    {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
    {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
    {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
    {"0102030405", 256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
    {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
};

TEST(RC4, PublishedKeystreamVectors) {
  for (const RC4Vector& v : kRfc6229) {
    SCOPED_TRACE(v.key);
    std::vector<uint8_t> key = Hex(v.key);
    RC4State state;
    RC4SetKey(&state, key.data(), key.size());
    std::vector<uint8_t> zeros(v.offset + 16, 0), out(v.offset + 16);
    // In two calls, to show that the state carries over.
    RC4Apply(&state, zeros.data(), out.data(), v.offset / 2);
    RC4Apply(&state, zeros.data(), out.data() + v.offset / 2, zeros.size() - v.offset / 2);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + long(v.offset), out.end()), Hex(v.stream));
  }
}

std::string Encode(const std::string& in) {
  std::vector<char> out(B64EncodedLength(in.size()) + 1, '#');
  int n = B64Encode(reinterpret_cast<const uint8_t*>(in.data()), out.data(), int(in.size()));
  EXPECT_EQ(size_t(n), B64EncodedLength(in.size()));
  EXPECT_EQ(out[size_t(n)], '\0');
  return std::string(out.data(), size_t(n));
}

std::string Decode(std::string text) {
  int n = B64Decode(text.data(), int(text.size()));
  return text.substr(0, size_t(n));
}

TEST(Base64, PaddingByLength) {
  EXPECT_EQ(Encode(""), "");
  EXPECT_EQ(Encode("a"), "YQ==");
  EXPECT_EQ(Encode("ab"), "YWI=");
  EXPECT_EQ(Encode("abc"), "YWJj");
  EXPECT_EQ(Encode(std::string("\xff\xfe\x00", 3)), "//4A");
}

TEST(Base64, DecodeSkipsLineBreaksAndDropsIncompleteGroup) {
  EXPECT_EQ(Decode("YWJj"), "abc");
  EXPECT_EQ(Decode("YQ=="), "a");
  EXPECT_EQ(Decode("YWI="), "ab");
  EXPECT_EQ(Decode("YW\r\nJj\nYQ==\r\n"), "abca");
  EXPECT_EQ(Decode("YWJjYW"), "abc");
}

TEST(Base64, RoundTripOfEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(char(i));
  for (size_t n = 0; n <= all.size(); n += 37) EXPECT_EQ(Decode(Encode(all.substr(0, n))), all.substr(0, n));
}

std::string Do(const std::string& key, const std::string& password, int* result = nullptr) {
  char out[SCRAMBLED_FIELD_BYTES];
  memset(out, '#', sizeof out);
  int n = DoBase64(key.c_str(), password.c_str(), out, sizeof out);
  if (result) *result = n;
  return n > 0 || out[0] == '\0' ? std::string(out) : std::string("#untouched");
}

TEST(ScrambledPassword, RoundTripAtTheLimits) {
  const std::string key188(188, 'k'), password188(188, 'p');
  int n = 0;
  std::string stored = Do(key188, password188, &n);
  EXPECT_EQ(n, 252);
  EXPECT_EQ(stored.size(), 252u);
  char back[SCRAMBLED_FIELD_BYTES];
  ASSERT_EQ(UndoBase64(key188.c_str(), stored.c_str(), back, sizeof back), 1);
  EXPECT_EQ(std::string(back), password188);

  // One more character is refused for writing, key or password alike.
  EXPECT_EQ(Do(key188, std::string(189, 'p'), &n), "#untouched");
  EXPECT_EQ(n, 0);
  EXPECT_EQ(Do(std::string(189, 'k'), "pw", &n), "#untouched");
  EXPECT_EQ(Do("", "pw", &n), "#untouched");
}

TEST(ScrambledPassword, KnownValue) {
  // "secret" keyed with "admin", as an independent RC4 (40-bit key) gives it.
  EXPECT_EQ(Do("admin", "secret"), "SiNjWVnB");
  char back[SCRAMBLED_FIELD_BYTES];
  ASSERT_EQ(UndoBase64("admin", "SiNjWVnB", back, sizeof back), 1);
  EXPECT_STREQ(back, "secret");
}

TEST(ScrambledPassword, ReaderLimits) {
  char out[SCRAMBLED_FIELD_BYTES];
  memset(out, '#', sizeof out);
  // A stored text of 256 characters is refused; 255 is read.
  EXPECT_EQ(UndoBase64("key", std::string(256, 'A').c_str(), out, sizeof out), 0);
  EXPECT_EQ(out[0], '#');
  EXPECT_EQ(UndoBase64("key", std::string(255, 'A').c_str(), out, sizeof out), 1);
  // A key of 200 characters reads but cannot write.
  const std::string key200(200, 'k');
  EXPECT_EQ(UndoBase64(key200.c_str(), "YWJj", out, sizeof out), 1);
  EXPECT_EQ(Do(key200, "abc"), "#untouched");
  EXPECT_EQ(UndoBase64(std::string(256, 'k').c_str(), "YWJj", out, sizeof out), 0);
  EXPECT_EQ(UndoBase64("", "YWJj", out, sizeof out), 0);
  EXPECT_EQ(UndoBase64(nullptr, "YWJj", out, sizeof out), 0);
  EXPECT_EQ(UndoBase64("key", nullptr, out, sizeof out), 0);
  EXPECT_EQ(UndoBase64("key", "YWJj", nullptr, sizeof out), 0);
  EXPECT_EQ(UndoBase64("key", "YWJj", out, 100), 0);  // a field too small for the longest result
}

TEST(ScrambledPassword, LineBreaksAndEmptyPassword) {
  std::string stored = Do("user", "a longer password than one group");
  std::string split = stored.substr(0, 10) + "\r\n" + stored.substr(10, 10) + "\n" + stored.substr(20);
  char one[SCRAMBLED_FIELD_BYTES], two[SCRAMBLED_FIELD_BYTES];
  ASSERT_EQ(UndoBase64("user", stored.c_str(), one, sizeof one), 1);
  ASSERT_EQ(UndoBase64("user", split.c_str(), two, sizeof two), 1);
  EXPECT_STREQ(one, "a longer password than one group");
  EXPECT_STREQ(two, one);

  int n = -1;
  EXPECT_EQ(Do("user", "", &n), "");
  EXPECT_EQ(n, 0);
  EXPECT_EQ(UndoBase64("user", "", one, sizeof one), 1);
  EXPECT_STREQ(one, "");
}

}  // namespace
