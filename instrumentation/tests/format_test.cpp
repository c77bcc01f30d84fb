// Value formatting: one table per function, each value handed over in a heap
// block of exactly its size (so that AddressSanitizer sees any read past it).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "fakehost.h"
#include "quilinst.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Low byte first, so 0x2A becomes 2A 00 00 00.
void PutWord(Bytes& b, uint32_t w) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(w >> (8 * i)));
}
// Each unit goes in low byte first. Without `nul` the value ends at its last character, which
// tests that the reader stops at the size.
void PutUTF16(Bytes& b, std::u16string_view text, bool nul = true) {
  for (char16_t u : text) {
    b.push_back(uint8_t(u));
    b.push_back(uint8_t(u >> 8));
  }
  if (nul) b.insert(b.end(), {0, 0});
}
Bytes Words(std::initializer_list<uint32_t> words) {
  Bytes b;
  for (uint32_t w : words) PutWord(b, w);
  return b;
}
Bytes Text(std::u16string_view text, bool nul = true) {
  Bytes b;
  PutUTF16(b, text, nul);
  return b;
}
// A text list of NUL-terminated items, each padded as the form says.
Bytes TextList(uint32_t count, std::initializer_list<std::u16string_view> items) {
  Bytes b;
  // The count is written as given and need not match the items, so a test can claim more or fewer
  // than follow.
  PutWord(b, count);
  for (std::u16string_view item : items) {
    // The length is in bytes and includes the NUL but not the padding. "a" has length 4 and needs
    // no padding; "ab" has length 6 and gets two more bytes, so that the next item starts at a
    // multiple of 4.
    uint32_t length = uint32_t(item.size() + 1) * 2;
    PutWord(b, length);
    PutUTF16(b, item);
    if (length & 2) b.insert(b.end(), {0, 0});
  }
  return b;
}
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Runs MakeValueReadable on an exact-size heap copy of `value`.
std::pair<int, std::string> Readable(uint32_t syntax, const Bytes& value) {
  // An empty value still gets a one-byte block, so the pointer is valid while the size passed is
  // 0.
  std::unique_ptr<uint8_t[]> block(new uint8_t[value.size() ? value.size() : 1]);
  if (!value.empty()) memcpy(block.get(), value.data(), value.size());
  char out[READABLE_VALUE_BYTES];
  // Filled with a non-zero byte so that the check for a NUL below can fail if the function writes
  // none.
  memset(out, 'X', sizeof out);
  int result = MakeValueReadable(syntax, block.get(), uint32_t(value.size()), out);
  EXPECT_NE(memchr(out, 0, sizeof out), nullptr);
  // The buffer's content counts only on success; a refusal is returned with an empty text whatever
  // was written.
  return {result, result ? std::string(out) : std::string()};
}

// Sets TZ for one test and restores it.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* zone) {
    // The old value is copied into old_ before setenv, which may invalidate the pointer from
    // getenv.
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    // The C library takes up the changed TZ when tzset runs, here and again on restoring.
    tzset();
  }
  ~ScopedTZ() {
    // A variable that was not set before is removed again, since an empty TZ is not the same as
    // none.
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_;
  std::string old_;
};

// The cases sit on both sides of each change of length: 0x7F and 0x80, 0x7FF and 0x800. The
// surrogate 0xD83D is coded alone as three bytes, because the function sees one unit at a time.
TEST(UTF8EncodeChar, OneTwoAndThreeByteForms) {
  struct Case {
    char16_t unit;
    std::string bytes;
  } cases[] = {
      {0x41, "\x41"},          {0x7F, "\x7F"},          {0x80, "\xC2\x80"},
      {0xE9, "\xC3\xA9"},      {0x7FF, "\xDF\xBF"},     {0x800, "\xE0\xA0\x80"},
      {0x20AC, "\xE2\x82\xAC"}, {0xD83D, "\xED\xA0\xBD"}, {0xFFFF, "\xEF\xBF\xBF"},
  };
  for (const Case& c : cases) {
    char out[3];
    int n = UTF8EncodeChar(c.unit, out);
    // The function returns the number of bytes and the comparison relies on it, as `out` has no
    // room for a NUL after a three-byte form.
    EXPECT_EQ(std::string(out, size_t(n)), c.bytes) << std::hex << unsigned(c.unit);
  }
}

TEST(UTF8Encode, TextsEndAtTheLastWholeCharacterThatFits) {
  struct Case {
    const char16_t* text;
    size_t capacity;
    std::string out;
  } cases[] = {
      {u"caf\u00e9", 16, "caf\xC3\xA9"},
      {u"\U0001F600", 16, "\xED\xA0\xBD\xED\xB8\x80"},  // a surrogate pair: two 3-byte forms
      {u"a\u00e9", 3, "a"},                             // é needs 2 bytes and the NUL
      {u"a\u00e9", 4, "a\xC3\xA9"},
      {u"\u20ac", 3, ""},
      {u"abc", 1, ""},
      {u"", 8, ""},
      {nullptr, 8, ""},
  };
  for (const Case& c : cases) {
    // The block has exactly the capacity stated, so a write past it is caught as well as a wrong
    // text.
    std::unique_ptr<char[]> out(new char[c.capacity]);
    int n = UTF8Encode(c.text, out.get(), c.capacity);
    EXPECT_EQ(std::string(out.get()), c.out);
    EXPECT_EQ(size_t(n), c.out.size());
  }
  char untouched = 'X';
  // With capacity 0 there is no room even for the NUL, so nothing may be written.
  EXPECT_EQ(UTF8Encode(u"abc", &untouched, 0), 0);
  EXPECT_EQ(untouched, 'X');
}

// Later components lose their type, and a T= component ends the text. ST= ends it too, so
// "CN=x.ST=Utah.O=o" keeps just "CN=x". An escaped dot or equals sign does not separate anything,
// and a lone backslash at the end is dropped.
TEST(CleanDN, FirstComponentKeepsItsTypeAndTheTreeIsCut) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"CN=admin.O=org.T=TREE", "CN=admin.org"},
      {"CN=x.OU=a\\.b.O=o", "CN=x.a\\.b.o"},
      {"CN=plain", "CN=plain"},
      {"CN=x.ST=Utah.O=o", "CN=x"},
      {"CN=alice.OU=Users.O=ORG.T=T1", "CN=alice.Users.ORG"},
      {"CN=a\\=b.O=o.T=T", "CN=a\\=b.o"},
      {"CN=a\\", "CN=a"},
      {"T=T1", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    // The text is shortened in place, so each case works on a writable copy. The string's own size
    // does not follow, which is why the C strings are compared.
    CleanDN(text.data());
    EXPECT_STREQ(text.c_str(), c.out) << c.in;
  }
}

// Second 0 in EST5 is five hours before midnight UTC, so the date falls on the last day of 1969.
TEST(DateTime, LocalTimeInTheTimeZoneSet) {
  struct Case {
    const char* zone;
    uint32_t seconds;
    const char* text;
  } cases[] = {
      {"UTC0", 0, "01/01/70 00:00:00"},
      {"EST5", 0, "12/31/69 19:00:00"},
      {"UTC0", 1700000000, "11/14/23 22:13:20"},
  };
  for (const Case& c : cases) {
    // Lives for one round of the loop, so both DateTime and the syntax 24 value below are
    // formatted in the same zone.
    ScopedTZ zone(c.zone);
    char out[DATE_TIME_BYTES];
    EXPECT_EQ(DateTime(c.seconds, out), 1);
    EXPECT_STREQ(out, c.text);
    // Syntax 24 gives the same text.
    EXPECT_EQ(Readable(24, Words({c.seconds})), std::make_pair(1, std::string(c.text)));
  }
}

// The first two bytes, the port, are not part of this text: 01 BB C0 A8 00 01 gives 192.168.0.1.
// Type 0 is written as hex with a space after every byte, the last one included.
TEST(GetConnAddress, IPv4FromBytesTwoToFiveOrHexForTypeZero) {
  struct Case {
    uint32_t connection;
    int result;
    std::string text;
  } cases[] = {
      {FAKE_CONN_TCP, 0, "192.168.0.1"},
      {FAKE_CONN_IP, 0, "10.1.2.3"},
      {FAKE_CONN_ZQT, 0, "80 01 FF "},
      {999, QUIL_ERR_NO_SUCH_CONNECTION, ""},
  };
  for (const Case& c : cases) {
    char out[CONN_ADDRESS_TEXT_BYTES];
    memset(out, 'X', sizeof out);
    EXPECT_EQ(GetConnAddress(c.connection, out), c.result);
    // For the unknown connection this also shows that the buffer was ended with a NUL, since it
    // was filled with 'X' before.
    EXPECT_EQ(std::string(out), c.text);
  }
  std::string fifty;
  // The connection claims 60 bytes, but 50 come out: AA and then 49 zeros.
  for (int i = 0; i < 50; ++i) fifty += i == 0 ? "AA " : "00 ";
  char out[CONN_ADDRESS_TEXT_BYTES];
  EXPECT_EQ(GetConnAddress(FAKE_CONN_LONG, out), 0);
  EXPECT_EQ(std::string(out), fifty);  // at most the 50 bytes of the buffer
}

// One row of the tables below. `what` labels a failure, and `text` stays empty in a row that
// expects result 0.
struct ReadableCase {
  const char* what;
  uint32_t syntax;
  Bytes value;
  int result;
  std::string text;
};

void CheckReadable(const std::vector<ReadableCase>& cases) {
  for (const ReadableCase& c : cases) {
    auto [result, text] = Readable(c.syntax, c.value);
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(text, c.text) << c.what;
  }
}

// This includes syntaxes that otherwise have no readable form, such as 0 and 9: an empty value
// succeeds with an empty text before the syntax matters.
TEST(MakeValueReadable, SizeZeroIsTheEmptyTextForEverySyntax) {
  for (uint32_t syntax = 0; syntax <= 30; ++syntax)
    EXPECT_EQ(Readable(syntax, {}), std::make_pair(1, std::string())) << syntax;
}

TEST(MakeValueReadable, SyntaxesWithoutAReadableForm) {
  // Sixteen bytes are given so that a refusal comes from the syntax and not from a short value.
  for (uint32_t syntax : {0u, 9u, 11u, 13u, 14u, 16u, 18u, 21u, 23u, 25u, 26u, 28u, 1000u})
    EXPECT_EQ(Readable(syntax, Words({1, 2, 3, 4})).first, 0) << syntax;
}

// A value too short for its syntax, or a name that is not found, still succeeds with an empty
// text. An odd last byte of a text is dropped, and any non-zero word, such as 5, is True. A time
// stamp is a word and two 16-bit numbers, so 03 00 09 00 reads as replica 3 and event 9. A path's
// text starts at byte 12, and its third word does not appear in the output.
TEST(MakeValueReadable, NamesTextsAndNumbers) {
  CheckReadable({
      {"entry", 1, Words({FAKE_ALICE}), 1, "alice.Users.ORG"},
      {"entry in UTF-8", 1, Words({FAKE_ACCENT}), 1, "h\xC3\xA9l\xC3\xA8ne.ORG"},
      {"unknown entry", 1, Words({12345}), 1, ""},
      {"short entry reference", 1, Bytes{7, 0, 0}, 1, ""},
      {"class", 20, Words({FAKE_CN}), 1, "CN"},
      {"unknown class", 20, Words({4242}), 1, ""},
      {"text", 3, Text(u"h\u00e9llo"), 1, "h\xC3\xA9llo"},
      {"text without its NUL", 2, Text(u"abc", false), 1, "abc"},
      {"text of odd size", 5, Concat(Text(u"ab", false), Bytes{'c'}), 1, "ab"},
      {"text of one byte", 10, Bytes{'a'}, 1, ""},
      {"false", 7, Words({0}), 1, "False"},
      {"true", 7, Words({5}), 1, "True"},
      {"short boolean", 7, Bytes{1, 0}, 1, ""},
      {"integer", 8, Words({uint32_t(-5)}), 1, "-5"},
      {"counter", 22, Words({42}), 1, "42"},
      {"interval", 27, Words({0x7FFFFFFF}), 1, "2147483647"},
      {"short integer", 27, Bytes{1, 2, 3}, 1, ""},
      {"time stamp", 19, Concat(Words({100}), Bytes{3, 0, 9, 0}), 1,
       "Seconds: 100, Replica Number: 3, Event: 9"},
      {"short time stamp", 19, Words({100}), 1, ""},
      {"path", 15, Concat(Words({1, 0x2A, 0}), Bytes{'S', 'Y', 'S', ':', '/', 'x', 0}), 1,
       "Name Space Type: 1, Volume Entry ID: 0x2A, Path: SYS:/x"},
      {"path without its NUL", 15, Concat(Words({4, 0xFF, 0}), Bytes{'a', 'b', 'c', 'd'}), 1,
       "Name Space Type: 4, Volume Entry ID: 0xFF, Path: abcd"},
      {"short path", 15, Words({1, 2, 3}), 1, ""},
  });
}

// The count is an upper limit: the list also ends where the value does, so 9 claimed items give
// the two present.
TEST(MakeValueReadable, TextLists) {
  CheckReadable({
      {"two items", 6, TextList(2, {u"a", u"b"}), 1, "a; b"},
      {"padded items", 6, TextList(3, {u"ab", u"c", u"d\u00e9f"}), 1, "ab; c; d\xC3\xA9" "f"},
      {"count 0", 6, TextList(0, {u"a"}), 1, ""},
      {"count beyond the value", 6, TextList(9, {u"a", u"b"}), 1, "a; b"},
      {"item cut by the value's end", 6,
       [] {
         Bytes b = TextList(2, {u"a", u"bcdef"});
         // The second item claims 12 bytes and 8 remain after the cut. It is dropped whole instead
         // of being shown in part.
         b.resize(b.size() - 4);
         return b;
       }(),
       1, "a"},
      {"short list", 6, Words({1}), 1, ""},
  });
}

// A value is a type word, a length word and the address bytes. TCP and UDP start with the port,
// high byte first: 01 BB is 443 and 00 35 is 53. Hex forms print as many bytes as the length says,
// leaving out padding, but never more than the value holds. Types 13 and 20 have no label and are
// dumped whole, type and length words included.
TEST(MakeValueReadable, NetworkAddresses) {
  CheckReadable({
      {"TCP", 12, Concat(Words({9, 6}), Bytes{0x01, 0xBB, 0xC0, 0xA8, 0x00, 0x01}), 1,
       "TCP: 192.168.0.1:443"},
      {"UDP", 12, Concat(Words({8, 6}), Bytes{0x00, 0x35, 10, 0, 0, 1}), 1, "TCP\\UDP: 10.0.0.1:53"},
      {"TCP too short for its port", 12, Concat(Words({9, 6}), Bytes{1, 2, 3, 4}), 1, ""},
      {"IP", 12, Concat(Words({1, 4}), Bytes{192, 168, 0, 1}), 1, "TCP\\IP: 192.168.0.1"},
      {"ZQT", 12, Concat(Words({0, 2}), Bytes{0xAB, 0xCD, 0, 0}), 1, "ZQT: AB CD "},
      {"Token Ring", 12, Concat(Words({3, 1}), Bytes{0x80, 0, 0, 0}), 1, "Token Ring Ethernet: 80 "},
      {"SockAddr", 12, Concat(Words({7, 0}), Bytes{1, 2, 3, 4}), 1, "SockAddr: "},
      {"TCP6", 12, Concat(Words({11, 2}), Bytes{0xFE, 0x80, 0, 0}), 1, "TCP6: FE 80 "},
      {"Count", 12, Concat(Words({15, 1}), Bytes{0x7F, 0, 0, 0}), 1, "Count: 7F "},
      {"length beyond the value", 12, Concat(Words({2, 40}), Bytes{1, 2, 3, 4}), 1,
       "SDLC: 01 02 03 04 "},
      {"type 20, the whole value", 12, Concat(Words({20, 1}), Bytes{0x80, 0, 0, 0}), 1,
       "14 00 00 00 01 00 00 00 80 00 00 00 "},
      {"type 13, the whole value", 12, Words({13, 0, 0xFFFFFFFF}), 1,
       "0D 00 00 00 00 00 00 00 FF FF FF FF "},
      {"short address", 12, Words({9, 6}), 1, ""},
  });
}

// An entry is three words: entry ID, attribute ID and a mask of rights. The attribute ID chooses
// the set of names, so bit 0 is Entry Browse for [Entry Rights] and Attribute Compare for the
// others. 0x06 has bits 1 and 2, Read and Write. 0x7F sets seven bits but prints six names, as one
// bit has none. An ID without a name prints as "-".
TEST(MakeValueReadable, AccessControlEntries) {
  CheckReadable({
      {"attribute rights", 17, Words({FAKE_ALICE, FAKE_MEMBER, 0x06}), 1,
       "Entry ID: alice.Users.ORG, Attribute ID: Member, Privileges: Attribute Read, Attribute Write"},
      {"entry rights", 17, Words({12345, HVX_ACL_ENTRY_RIGHTS, 0x7F}), 1,
       "Entry ID: -, Attribute ID: [Entry Rights], Privileges: Entry Browse, Entry Add, "
       "Entry Delete, Entry Rename, Entry Supervisor, Entry Inherit Ctl"},
      {"all attributes", 17, Words({FAKE_ALICE, HVX_ACL_ALL_ATTRIBUTES_RIGHTS, 0x7F}), 1,
       "Entry ID: alice.Users.ORG, Attribute ID: [All Attributes Rights], Privileges: "
       "Attribute Compare, Attribute Read, Attribute Write, Attribute Self, Attribute Supervisor, "
       "Attribute Inherit CTL"},
      {"public", 17, Words({FAKE_ALICE, HVX_ACL_PUBLIC, 0x01}), 1,
       "Entry ID: alice.Users.ORG, Attribute ID: [Public], Privileges: Attribute Compare"},
      {"unknown attribute", 17, Words({FAKE_ALICE, 31337, 0}), 1,
       "Entry ID: alice.Users.ORG, Attribute ID: -, Privileges: "},
      {"short entry", 17, Words({FAKE_ALICE, FAKE_MEMBER}), 1, ""},
  });
}

TEST(MakeValueReadable, TheTextMustFitWithItsNul) {
  // With the NUL this fills the buffer exactly, while tooLong needs one byte more and must be
  // refused, not cut short.
  std::u16string fits(READABLE_VALUE_BYTES - 1, u'a');
  std::u16string tooLong(READABLE_VALUE_BYTES, u'a');
  EXPECT_EQ(Readable(3, Text(fits)), std::make_pair(1, std::string(READABLE_VALUE_BYTES - 1, 'a')));
  EXPECT_EQ(Readable(3, Text(tooLong)).first, 0);
  // A two-byte character that would end one byte past the buffer.
  std::u16string crossing(READABLE_VALUE_BYTES - 2, u'a');
  // Counted in characters this would fit. In UTF-8 the last one takes two bytes, so the text alone
  // fills the buffer and leaves no room for the NUL.
  crossing += u'\u00e9';
  EXPECT_EQ(Readable(3, Text(crossing)).first, 0);
  // A text list whose joined items pass the limit.
  EXPECT_EQ(Readable(6, TextList(2, {std::u16string(400, u'x'), std::u16string(400, u'y')})).first, 0);
}

}  // namespace
