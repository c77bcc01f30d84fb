// The event record's layout, the placement of its parts and the header codec.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "taudit/eventrecord.h"
#include "taudit/eventwire.h"

namespace {

// A record as the cache hands it out after reuse: full of an older event.
std::unique_ptr<EventRecord> DirtyRecord() {
  auto r = std::make_unique<EventRecord>();
  memset(r.get(), 0xA5, sizeof *r);
  return r;
}

size_t Offset(const EventRecord& r, const void* p) {
  return size_t(static_cast<const uint8_t*>(p) - reinterpret_cast<const uint8_t*>(&r));
}

TEST(EventPlaceParts, ComponentOnly) {
  auto r = DirtyRecord();
  memset(&r->Header, 0, sizeof r->Header);
  r->Header.ComponentLength = 6;
  memcpy(r->Payload, "Comp5", 6);
  ASSERT_EQ(EventPlaceParts(r.get(), 6, nullptr), 1);
  EXPECT_EQ(Offset(*r, r->Component), 92u);
  EXPECT_STREQ(r->Component, "Comp5");
  for (void* p : {(void*)r->Originator, (void*)r->Target, (void*)r->SubTarget, (void*)r->Text1,
                  (void*)r->Text2, (void*)r->Text3, (void*)r->Data, (void*)r->Signature,
                  (void*)r->FilterName})
    EXPECT_EQ(p, nullptr);
}

TEST(EventPlaceParts, AllPartsInPayloadOrder) {
  auto r = DirtyRecord();
  EventHeader& h = r->Header;
  memset(&h, 0, sizeof h);
  h.Flags = EVF_ORIGINATOR | EVF_TARGET | EVF_SUBTARGET | EVF_TEXT1 | EVF_TEXT2 | EVF_TEXT3 |
            EVF_DATA | EVF_SIGNATURE;
  h.ComponentLength = 2;
  h.OriginatorLength = 3;
  h.TargetLength = 4;
  h.SubTargetLength = 5;
  h.Text1Length = 6;
  h.Text2Length = 7;
  h.Text3Length = 8;
  h.DataSize = 9;
  h.SignatureLength = 10;
  ASSERT_EQ(EventPlaceParts(r.get(), 54, nullptr), 1);
  struct { const void* p; size_t offset; } expected[] = {
      {r->Component, 92},  {r->Originator, 94}, {r->Target, 97},  {r->SubTarget, 101},
      {r->Text1, 106},     {r->Text2, 112},     {r->Text3, 119},  {r->Data, 127},
      {r->Signature, 136},
  };
  for (const auto& e : expected) EXPECT_EQ(Offset(*r, e.p), e.offset);
  // Every text's last byte is forced to NUL; data and signature are untouched.
  EXPECT_EQ(r->Component[1], '\0');
  EXPECT_EQ(r->Text3[7], '\0');
  EXPECT_EQ(r->Data[8], 0xA5);
  EXPECT_EQ(r->Signature[9], 0xA5);
}

TEST(EventPlaceParts, LargeDataLiesOutsideTheRecord) {
  auto r = DirtyRecord();
  memset(&r->Header, 0, sizeof r->Header);
  r->Header.Flags = EVF_DATA | EVF_LARGE_DATA | EVF_SIGNATURE;
  r->Header.ComponentLength = 4;
  r->Header.DataSize = 100000;
  r->Header.SignatureLength = 5040;
  std::vector<uint8_t> buffer(100000);
  ASSERT_EQ(EventPlaceParts(r.get(), EVENT_PAYLOAD_BYTES, buffer.data()), 1);
  EXPECT_EQ(r->Data, buffer.data());
  EXPECT_EQ(Offset(*r, r->Signature), 96u);  // directly after the component
}

struct Refusal {
  const char* why;
  uint32_t flags;
  uint32_t component, text1, data, signature;
  uint32_t payloadBytes;
  bool giveLargeBuffer;
};

const Refusal kRefusedPlacements[] = {
    {"parts exceed the announced payload", EVF_TEXT1, 10, 10, 0, 0, 19, false},
    {"parts exceed 5044", EVF_DATA, 10, 0, 5035, 0, 6000, false},
    {"length words wrap in 32 bits", EVF_TEXT1 | EVF_DATA, 8, 0xFFFFFFFF, 9, 0, 5044, false},
    {"empty component", 0, 0, 0, 0, 0, 5044, false},
    {"present text 1 of zero length", EVF_TEXT1, 4, 0, 0, 0, 5044, false},
    {"large data without its buffer", EVF_LARGE_DATA, 4, 0, 10, 0, 5044, false},
    {"signature past the payload", EVF_SIGNATURE, 4, 0, 0, 5041, 5044, false},
};

TEST(EventPlaceParts, RefusesPartsThatDoNotFit) {
  for (const Refusal& c : kRefusedPlacements) {
    auto r = DirtyRecord();
    std::vector<uint8_t> before(r->Payload, r->Payload + EVENT_PAYLOAD_BYTES);
    memset(&r->Header, 0, sizeof r->Header);
    r->Header.Flags = c.flags;
    r->Header.ComponentLength = c.component;
    r->Header.Text1Length = c.text1;
    r->Header.DataSize = c.data;
    r->Header.SignatureLength = c.signature;
    EXPECT_EQ(EventPlaceParts(r.get(), c.payloadBytes, nullptr), 0) << c.why;
    EXPECT_EQ(r->Component, nullptr) << c.why;
    EXPECT_EQ(r->Text1, nullptr) << c.why;
    EXPECT_EQ(r->Data, nullptr) << c.why;
    EXPECT_EQ(0, memcmp(before.data(), r->Payload, before.size())) << c.why;
  }
}

TEST(EventPlaceParts, ExactlyFullPayloadIsAccepted) {
  auto r = DirtyRecord();
  memset(&r->Header, 0, sizeof r->Header);
  r->Header.Flags = EVF_DATA;
  r->Header.ComponentLength = 44;
  r->Header.DataSize = 5000;
  EXPECT_EQ(EventPlaceParts(r.get(), 5044, nullptr), 1);
  EXPECT_EQ(Offset(*r, r->Data + 4999), 5135u);  // last payload byte
  r->Header.DataSize = 5001;
  EXPECT_EQ(EventPlaceParts(r.get(), 5045, nullptr), 0);
}

TEST(EventPlaceParts, DataSizeWithoutDataFlagIsNotInline) {
  auto r = DirtyRecord();
  memset(&r->Header, 0, sizeof r->Header);
  r->Header.Flags = EVF_SIGNATURE;
  r->Header.ComponentLength = 4;
  r->Header.DataSize = 7;
  r->Header.SignatureLength = 3;
  ASSERT_EQ(EventPlaceParts(r.get(), 7, nullptr), 1);
  EXPECT_EQ(r->Data, nullptr);
  EXPECT_EQ(Offset(*r, r->Signature), 96u);
}

TEST(EventHeaderCodec, ShortFormReadsZeroFromOffset56) {
  uint8_t wire[EVENT_HEADER_BYTES];
  for (size_t i = 0; i < sizeof wire; ++i) wire[i] = uint8_t(i + 1);
  EventHeader h;
  memset(&h, 0xFF, sizeof h);
  DecodeEventHeader(wire, EVENT_SHORT_HEADER_BYTES, &h);
  EXPECT_EQ(h.Flags, 0x04030201u);
  EXPECT_EQ(h.MIMEType, 0x38373635u);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&h);
  for (size_t i = 56; i < 92; ++i) ASSERT_EQ(bytes[i], 0) << i;
}

TEST(EventHeaderCodec, LongFormRoundTripsLittleEndian) {
  EventHeader h{};
  h.Flags = 0x00000421;
  h.EventID = 0x000B0102;
  h.SessionID = 0xCAFEBABE;
  uint8_t wire[EVENT_HEADER_BYTES];
  EncodeEventHeader(h, wire, sizeof wire);
  EXPECT_EQ(wire[0], 0x21);
  EXPECT_EQ(wire[1], 0x04);
  EXPECT_EQ(wire[32], 0x02);
  EXPECT_EQ(wire[34], 0x0B);
  EXPECT_EQ(wire[88], 0xBE);
  EXPECT_EQ(wire[91], 0xCA);
  EventHeader back;
  DecodeEventHeader(wire, sizeof wire, &back);
  EXPECT_EQ(0, memcmp(&h, &back, sizeof h));
}

TEST(EventSourceIP, PeerAddressFirstOctetOnTopUnlessOverridden) {
  in_addr peer;
  inet_pton(AF_INET, "10.1.2.3", &peer);
  uint32_t ip = EventSourceIP(0, peer.s_addr);
  EXPECT_EQ(ip >> 24, 10u);
  EXPECT_EQ((ip >> 16) & 0xFF, 1u);
  EXPECT_EQ((ip >> 8) & 0xFF, 2u);
  EXPECT_EQ(ip & 0xFF, 3u);
  EXPECT_EQ(EventSourceIP(0xC0A80001, peer.s_addr), 0xC0A80001u);
}

}  // namespace
