// The SNMP channel's core: the object identifier encoder, the bytes of its
// traps with an injected clock as the test's own socket on 127.0.0.1:162
// receives them, its configuration and a trap not sent whole.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "chvsnmp.h"
#include "drivermodule.h"

namespace {

constexpr time_t kNow = 1772701623;  // 0x69A947B7

std::string Hex(const std::string& bytes) {
  std::string hex;
  char two[4];
  for (unsigned char c : bytes) {
    snprintf(two, sizeof two, hex.empty() ? "%02X" : " %02X", c);
    hex += two;
  }
  return hex;
}

std::string Encoded(const char* text) {
  uint8_t* out = nullptr;
  int n = SNMPGenerateASN1OID(text, &out);
  std::string bytes(reinterpret_cast<const char*>(out), size_t(n));
  if (n > 0) {
    EXPECT_LE(size_t(n), strlen(text)) << text;
  }
  free(out);
  return n > 0 ? Hex(bytes) : "refused";
}

TEST(SNMPObjectIdentifier, EncodesWellFormedTextsAndRefusesTheRest) {
  struct Case {
    const char* text;
    const char* bytes;
  };
  const Case cases[] = {
      {"1.3.6.1.4.1", "2B 06 01 04 01"},
      {"1.3.200", "2B 81 48"},
      {"1.3.16383", "2B FF 7F"},
      {"1.3.16384", "2B 81 80 00"},
      {"1.3.2097151", "2B FF FF 7F"},
      {"1.3.2097152", "2B 81 80 80 00"},
      {"1.3.4294967295", "2B 8F FF FF FF 7F"},
      {"2.16.840.1.417302.1.347.3.1", "60 86 48 01 99 BC 16 01 82 5B 03 01"},
      {"0.0", "00"},
      {"2.4294967215", "8F FF FF FF 7F"},
      {"", "refused"},
      {"1", "refused"},
      {"1.", "refused"},
      {"1..3", "refused"},
      {"1.3a", "refused"},
      {" 1.3", "refused"},
      {"1.3.4294967296", "refused"},
      {"1.3.99999999999999999999", "refused"},
      {"2.4294967216", "refused"},
      {".1.3", "refused"},
      {"1.3.", "refused"},
      {"-1.3", "refused"},
      {"1,3", "refused"},
  };
  for (const Case& c : cases) EXPECT_EQ(Encoded(c.text), c.bytes) << '"' << c.text << '"';
  uint8_t* out = reinterpret_cast<uint8_t*>(1);
  EXPECT_EQ(SNMPGenerateASN1OID(nullptr, &out), 0);
  EXPECT_EQ(out, nullptr);
}

TEST(SNMPTrapText, BuildBodyKeeps300BytesAndEndsACutTextInAZeroByte) {
  struct Case {
    size_t position, length;
    int result;
    size_t after;
  };
  const Case cases[] = {
      {0, 300, 1, 300}, {0, 301, 0, 300}, {299, 1, 1, 300}, {299, 2, 0, 300}, {300, 1, 0, 300},
      {300, 0, 1, 300}, {10, 5, 1, 15},
  };
  const std::string text(400, 'a');
  for (const Case& c : cases) {
    char buffer[SNMP_TEXT_BYTES + 2];
    memset(buffer, 'b', sizeof buffer);
    size_t position = c.position;
    EXPECT_EQ(SNMPBuildBody(buffer, text.data(), c.length, &position), c.result) << c.position << "+" << c.length;
    EXPECT_EQ(position, c.after);
    EXPECT_EQ(buffer[c.result == 0 ? SNMP_TEXT_BYTES - 1 : c.after], '\0');
    EXPECT_EQ(buffer[SNMP_TEXT_BYTES + 1], 'b');  // nothing past the terminator
  }
}

class SNMPCore : public DriverModuleTest {
 protected:
  SNMPCore() : DriverModuleTest("chvsnmp", "TAuditSNMP", "TAuditSNMPTarget") {
    UseCoreEntries([](DriverInitBlock* b) { return SNMPInit(b); },
                   [](EventRecord* e, void* h) { return SNMPProcessEvent(e, static_cast<SNMPChannel*>(h)); },
                   [](void* h) { return SNMPShutdown(static_cast<SNMPChannel*>(h)); });
  }
  void SetUp() override {
    DriverModuleTest::SetUp();
    SNMPClock = [] { return kNow; };
  }
  void TearDown() override {
    DriverModuleTest::TearDown();
    SNMPClock = saved_.clock;
    SNMPSend = saved_.send;
  }
  std::string Trap(void* c, TestEvent& event, UdpCapture& capture) {
    EXPECT_EQ(process_(event.Build(), c), 1);
    std::optional<std::string> datagram = capture.Next();
    EXPECT_TRUE(datagram);
    return datagram ? *datagram : "";
  }

  struct {
    time_t (*clock)() = SNMPClock;
    DatagramSend send = SNMPSend;
  } saved_;
};

TestEvent Event() {
  TestEvent t;
  t.header.EventID = 0x10006;
  t.header.Severity = 7;
  t.sourceIP = 0x0A010203;
  return t;
}

const std::string kEnterprise = "06 0C 60 86 48 01 99 BC 16 01 82 5B 03 01";

// The whole message of a default channel for an event from 10.1.2.3 with
// EventID 0x10006: community "public", the enterprise identifier naming the
// binding, "Event occurred", shortest lengths and integers throughout.
TEST_F(SNMPCore, GoldenTrap) {
  UdpCapture capture(162);
  ASSERT_TRUE(capture.Bound());
  void* c = Open("c");
  ASSERT_NE(c, nullptr);
  TestEvent event = Event();
  EXPECT_EQ(Hex(Trap(c, event, capture)),
            "30 51 02 01 00 04 06 70 75 62 6C 69 63 A4 44 " + kEnterprise +
                " 40 04 0A 01 02 03 02 01 06 02 03 01 00 06 43 04 69 A9 47 B7 30 20 30 1E " + kEnterprise +
                " 04 0E 45 76 65 6E 74 20 6F 63 63 75 72 72 65 64");
}

// The parts that a channel's settings and an event change.
TEST_F(SNMPCore, SettingsAndEventsInTheTrap) {
  UdpCapture capture(162);
  ASSERT_TRUE(capture.Bound());
  void* c = Open("c", {{"TAuditSNMPTrapOID", {"1.3.6.1.4.1.200"}},
                              {"TAuditSNMPCommunity", {"s3cret"}},
                              {"TAuditSNMPMessage", {"$NI from $IR: $SS"}}});
  ASSERT_NE(c, nullptr);
  TestEvent event = Event();
  event.text1 = "hello";
  std::string trap = Hex(Trap(c, event, capture));
  EXPECT_NE(trap.find("04 06 73 33 63 72 65 74 A4"), std::string::npos) << trap;  // the community
  // The binding: the configured identifier and the rendered text.
  EXPECT_NE(trap.find("06 07 2B 06 01 04 01 81 48 04 1A " + Hex("65542 from 10.1.2.3: hello")),
            std::string::npos)
      << trap;

  struct Case {
    uint32_t id;
    const char* specific;  // the specific-trap INTEGER
  };
  const Case cases[] = {
      {0x10006, "02 03 01 00 06"},       {0x7F, "02 01 7F"},
      {0x80, "02 02 00 80"},             {0x8000FFFF, "02 04 80 00 FF FF"},
      {0xFFFFFFFF, "02 01 FF"},          {0xFFFFFF80, "02 01 80"},
      {0xFFFFFF7F, "02 02 FF 7F"},       {0x7FFFFFFF, "02 04 7F FF FF FF"},
  };
  for (const Case& k : cases) {
    TestEvent e = Event();
    e.header.EventID = k.id;
    std::string hex = Hex(Trap(c, e, capture));
    EXPECT_NE(hex.find("40 04 0A 01 02 03 02 01 06 " + std::string(k.specific) + " 43 04 69 A9 47 B7"),
              std::string::npos)
        << std::hex << k.id << ": " << hex;
  }
}

// A text of exactly 300 characters goes out whole; a longer one as 300 bytes,
// its first 299 characters and a zero byte.
TEST_F(SNMPCore, TrapTextBound) {
  UdpCapture capture(162);
  ASSERT_TRUE(capture.Bound());
  void* c = Open("c", {{"TAuditSNMPMessage", {"$SS"}}});
  ASSERT_NE(c, nullptr);
  struct Case {
    size_t length;
    std::string sent;
  };
  const Case cases[] = {
      {0, ""},
      {299, std::string(299, 't')},
      {300, std::string(300, 't')},
      {301, std::string(299, 't') + '\0'},
      {400, std::string(299, 't') + '\0'},
  };
  for (const Case& k : cases) {
    TestEvent event = Event();
    event.text1 = std::string(k.length, 't');
    std::string trap = Trap(c, event, capture);
    // The text is the message's last element: 04, its length, the bytes.
    ASSERT_GE(trap.size(), k.sent.size());
    EXPECT_EQ(trap.substr(trap.size() - k.sent.size()), k.sent) << k.length;
    std::string length = k.sent.size() < 128 ? Hex(std::string(1, char(k.sent.size())))
                                             : "82 " + Hex(std::string{char(k.sent.size() >> 8), char(k.sent.size())});
    std::string hex = Hex(trap.substr(0, trap.size() - k.sent.size()));
    EXPECT_EQ(hex.substr(hex.size() - length.size() - 3), "04 " + length) << k.length;
  }
}

// Init fails with the common text for a missing or unresolvable target and a
// malformed trap identifier; the Shutdown that follows releases what is left
// (the leak check of the sanitizer pass sees anything else) and no
// descriptor stays open.
TEST_F(SNMPCore, InitFailures) {
  struct Case {
    const char* name;
    Attributes attributes;
  };
  const Case cases[] = {
      {"no target", {{"TAuditSNMPTarget", {}}, {"TAuditSNMPCommunity", {"x"}}}},
      {"unresolvable", {{"TAuditSNMPTarget", {"no-such-host.invalid"}}}},
      {"malformed identifier", {{"TAuditSNMPTrapOID", {"1.3.6..1"}}, {"TAuditSNMPMessage", {"m"}}}},
      {"identifier with a blank", {{"TAuditSNMPTrapOID", {"1.3.6.1 "}}}},
  };
  int descriptors = OpenDescriptors();
  int n = 0;
  for (const Case& k : cases) {
    int result = -1;
    std::string error;
    void* handle = Init("c" + std::to_string(n++), k.attributes, &result, &error);
    EXPECT_EQ(result, 0) << k.name;
    EXPECT_EQ(error, "Could not read configuration") << k.name;
    EXPECT_EQ(shutdown_(handle), 1);
    EXPECT_EQ(OpenDescriptors(), descriptors) << k.name;
  }
  EXPECT_EQ(shutdown_(nullptr), 1);
}

// 1 only when the send took the whole message.
TEST_F(SNMPCore, TrapNotSentWhole) {
  void* c = Open("c");
  ASSERT_NE(c, nullptr);
  TestEvent event = Event();
  for (const DatagramSendCase& k : kDatagramSendCases) {
    SNMPSend = k.send;
    EXPECT_EQ(process_(event.Build(), c), k.result) << k.name;
  }
  EXPECT_EQ(process_(nullptr, c), 0);
}

}  // namespace
