// Server-made events: their fields, the parts placed in a reused block, and
// the signature chain checked with the openssl command line.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/pem.h>

#include "coretest.h"
#include "pipeline.h"
#include "servercore.h"
#include "serverevents.h"
#include "serverstate.h"
#include "taudit/osl.h"

namespace {

std::vector<uint8_t> RecordBytes(const EventRecord* r) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(r);
  return std::vector<uint8_t>(p, p + TESTDRIVER_RECORD_BYTES);
}

uint32_t Word(const std::vector<uint8_t>& record, size_t offset) {
  return uint32_t(record[offset]) | uint32_t(record[offset + 1]) << 8 |
         uint32_t(record[offset + 2]) << 16 | uint32_t(record[offset + 3]) << 24;
}

// The signature part of a record's bytes, and the bytes it signs after the
// previous signature: offset 4 up to the signature part, with
// SignatureLength (offset 20) read as 0.
struct Signed {
  std::vector<uint8_t> signature, body;
};

Signed Split(const std::vector<uint8_t>& record) {
  EventHeader h;
  memcpy(&h, record.data(), sizeof h);
  uint32_t before = uint32_t(EventInlinePartBytes(h)) - ((h.Flags & EVF_SIGNATURE) ? h.SignatureLength : 0);
  Signed s;
  s.body.assign(record.begin() + 4, record.begin() + EVENT_PAYLOAD_OFFSET + before);
  std::fill(s.body.begin() + 16, s.body.begin() + 20, 0);
  if (h.Flags & EVF_SIGNATURE)
    s.signature.assign(record.begin() + EVENT_PAYLOAD_OFFSET + before,
                       record.begin() + EVENT_PAYLOAD_OFFSET + before + h.SignatureLength);
  return s;
}

class ServerEventTest : public CoreFixture {
 protected:
  // A fresh RSA key of `bits` made with the openssl command line; its public
  // half lies beside it.
  EVP_PKEY* MakeKey(int bits, const std::string& name = "key") {
    std::string key = scratch_.File(name + ".pem"), pub = scratch_.File(name + ".pub.pem");
    std::string command = "openssl genrsa -out '" + key + "' " + std::to_string(bits) +
                          " 2>/dev/null && openssl rsa -in '" + key + "' -pubout -out '" + pub +
                          "' 2>/dev/null";
    EXPECT_EQ(system(command.c_str()), 0);
    FILE* f = fopen(key.c_str(), "r");
    EVP_PKEY* pkey = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    keys_.push_back(pkey);
    return pkey;
  }
  EVP_PKEY* PublicOnly(const std::string& name = "key") {
    FILE* f = fopen(scratch_.File(name + ".pub.pem").c_str(), "r");
    EVP_PKEY* pkey = f ? PEM_read_PUBKEY(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    keys_.push_back(pkey);
    return pkey;
  }
  // openssl dgst -sha256 -verify over `previous` + the record's signed bytes.
  bool Verifies(const std::vector<uint8_t>& record, const std::vector<uint8_t>& previous,
                const std::string& name = "key") {
    Signed s = Split(record);
    if (s.signature.empty()) return false;
    std::string data = scratch_.File("data.bin"), sig = scratch_.File("sig.bin");
    {
      std::ofstream out(data, std::ios::binary);
      out.write(reinterpret_cast<const char*>(previous.data()), std::streamsize(previous.size()));
      out.write(reinterpret_cast<const char*>(s.body.data()), std::streamsize(s.body.size()));
      std::ofstream(sig, std::ios::binary)
          .write(reinterpret_cast<const char*>(s.signature.data()), std::streamsize(s.signature.size()));
    }
    std::string command = "openssl dgst -sha256 -verify '" + scratch_.File(name + ".pub.pem") +
                          "' -signature '" + sig + "' '" + data + "' >/dev/null 2>&1";
    return system(command.c_str()) == 0;
  }
  // Queued server-made events, taken out of the queue (threads not running).
  std::vector<std::vector<uint8_t>> TakeQueued() {
    std::vector<std::vector<uint8_t>> out;
    for (EventRecord* r : TakeIncoming()) {
      out.push_back(RecordBytes(r));
      FreeEventRecord(r);
    }
    return out;
  }
  void TearDown() override {
    CoreFixture::TearDown();
    for (EVP_PKEY* k : keys_) EVP_PKEY_free(k);
  }
  std::vector<EVP_PKEY*> keys_;
};

TEST_F(ServerEventTest, TheChainVerifiesWithTheOpensslCommandLine) {
  StartCore();
  ASSERT_EQ(SetServerSigningKey(MakeKey(2048)), 1);
  PostServerEvent(COMPONENT_CONFIGURATION, EVENT_APP_CONTAINER, SEVERITY_SERVER,
                  "\\T\\Logging Services\\Applications", nullptr, 1, 0, 0, nullptr);
  PostServerEvent(COMPONENT_CONFIGURATION, EVENT_CHANNEL_NOT_LOADED, SEVERITY_SERVER,
                  "/opt/x/chvfile.so", "chvfile.so", uint32_t(-6), 0, SERVER_EVENT_TEXT_DATA,
                  "Could not read configuration");
  PostServerEventEx(COMPONENT_HEARTBEAT, EVENT_HEARTBEAT_MISSED, SEVERITY_HEARTBEAT_MISSED,
                    "originator", "t1", "t2", "t3", 1, 2, 3, 0, nullptr);
  ASSERT_TRUE(WaitFor([] { return StoredCount.load() == 3; }));
  std::vector<TestDriverCall> stored = Events();
  ASSERT_EQ(stored.size(), 3u);

  std::vector<uint8_t> previous;
  for (uint32_t i = 0; i < 3; ++i) {
    const std::vector<uint8_t>& record = stored[i].Record;
    EventHeader h = stored[i].Header();
    EXPECT_EQ(h.ClientMS, i) << "the place in the chain";
    EXPECT_EQ(h.SessionID, 1u);
    EXPECT_EQ(Word(record, 5140), ntohl(OSLGetHostIPAddress())) << "SourceIP: the host's address";
    EXPECT_TRUE(h.Flags & EVF_SIGNATURE);
    EXPECT_EQ(h.SignatureLength, 256u);
    EXPECT_TRUE(Verifies(record, previous)) << "event " << i << " with the previous signature";
    if (i > 0) {
      EXPECT_FALSE(Verifies(record, {})) << "event " << i << " alone";
    }
    previous = Split(record).signature;
  }
  // The event with the driver's error text as data.
  EventHeader h = stored[1].Header();
  EXPECT_EQ(h.MIMEType, 1u);
  EXPECT_EQ(h.DataSize, strlen("Could not read configuration") + 1);
  EXPECT_EQ(h.Value1, uint32_t(-6));
}

TEST_F(ServerEventTest, AFiveHundredTwelveBitKeyGivesSixtyFourByteSignatures) {
  StartCore("", false);
  ASSERT_EQ(SetServerSigningKey(MakeKey(512)), 1);
  for (int i = 0; i < 3; ++i)
    PostServerEvent(COMPONENT_ENGINE, EVENT_OUT_OF_MEMORY, SEVERITY_SERVER, "tessald.unx", nullptr,
                    EVENT_RECORD_BYTES, 0, 0, nullptr);
  std::vector<uint8_t> previous;
  for (const std::vector<uint8_t>& record : TakeQueued()) {
    EXPECT_EQ(Word(record, 20), 64u);
    EXPECT_TRUE(Verifies(record, previous));
    previous = Split(record).signature;
  }
}

TEST_F(ServerEventTest, AFailedSignatureLeavesTheEventUnsignedAndTheChainAsItWas) {
  StartCore("", false);
  EVP_PKEY* key = MakeKey(1024);
  ASSERT_EQ(SetServerSigningKey(key), 1);
  PostServerEvent(COMPONENT_CONFIGURATION, EVENT_CHANNEL_OBJECT, SEVERITY_SERVER, "a", nullptr, 1, 0, 0, nullptr);
  // A key without its private half cannot sign.
  ASSERT_EQ(SetServerSigningKey(PublicOnly()), 1);
  PostServerEvent(COMPONENT_CONFIGURATION, EVENT_CHANNEL_OBJECT, SEVERITY_SERVER, "b", nullptr, 1, 0, 0, nullptr);
  ASSERT_EQ(SetServerSigningKey(key), 1);
  PostServerEvent(COMPONENT_CONFIGURATION, EVENT_CHANNEL_OBJECT, SEVERITY_SERVER, "c", nullptr, 1, 0, 0, nullptr);

  std::vector<EventRecord*> queued = TakeIncoming();
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued[1]->Header.Flags & EVF_SIGNATURE, 0u);
  EXPECT_EQ(queued[1]->Header.SignatureLength, 0u);
  EXPECT_EQ(queued[1]->Signature, nullptr);
  EXPECT_EQ(queued[1]->Header.ClientMS, 1u) << "every server-made event has its number";
  std::vector<uint8_t> first = RecordBytes(queued[0]), third = RecordBytes(queued[2]);
  EXPECT_TRUE(Verifies(first, {}));
  EXPECT_TRUE(Verifies(third, Split(first).signature)) << "the chain skips the unsigned event";
  for (EventRecord* r : queued) FreeEventRecord(r);
}

TEST_F(ServerEventTest, TheShortFormLeavesNothingOfAFullClientEventInAReusedBlock) {
  StartCore("", false);
  EventRecord* old = AllocEventRecord(0);
  memset(old, 0xA5, offsetof(EventRecord, FilterName));
  const char text[] = "x";
  old->Header.Flags = EVF_ORIGINATOR | EVF_TARGET | EVF_SUBTARGET | EVF_TEXT1 | EVF_TEXT2 | EVF_TEXT3;
  old->Header.ComponentLength = old->Header.OriginatorLength = old->Header.TargetLength = 2;
  old->Header.SubTargetLength = old->Header.Text1Length = old->Header.Text2Length = 2;
  old->Header.Text3Length = 2;
  memcpy(old->Payload, text, 2);
  ASSERT_EQ(EventPlaceParts(old, 14, nullptr), 1);
  old->FilterName = "a filter";
  FreeEventRecord(old);

  PostServerEvent(COMPONENT_CONFIGURATION, EVENT_LOGGING_CHANNEL_SELECTED, SEVERITY_SERVER,
                  "Logging Services\\Channels\\File", nullptr, 0, 0, 0, nullptr);
  std::vector<EventRecord*> queued = TakeIncoming();
  ASSERT_EQ(queued.size(), 1u);
  EventRecord* r = queued[0];
  ASSERT_EQ(r, old) << "the block is reused";
  const EventHeader& h = r->Header;
  for (uint32_t word : {h.OriginatorLength, h.TargetLength, h.SubTargetLength, h.Text3Length,
                        h.Value3, h.OriginatorType, h.TargetType, h.SourceIPOverride, h.Grouping,
                        h.Text2Length, h.DataSize, h.MIMEType})
    EXPECT_EQ(word, 0u);
  EXPECT_EQ(h.Flags, uint32_t(EVF_TEXT1));  // no key: no signature
  EXPECT_EQ(h.EventID, EVENT_LOGGING_CHANNEL_SELECTED);
  EXPECT_EQ(h.Severity, SEVERITY_SERVER);
  for (const void* p : {static_cast<const void*>(r->Originator), static_cast<const void*>(r->Target),
                        static_cast<const void*>(r->SubTarget), static_cast<const void*>(r->Text2),
                        static_cast<const void*>(r->Text3), static_cast<const void*>(r->Data),
                        static_cast<const void*>(r->Signature), static_cast<const void*>(r->FilterName)})
    EXPECT_EQ(p, nullptr);
  EXPECT_STREQ(r->Component, "Tessal Audit\\Configuration");
  EXPECT_EQ(h.ComponentLength, strlen("Tessal Audit\\Configuration") + 1);
  EXPECT_STREQ(r->Text1, "Logging Services\\Channels\\File");
  FreeEventRecord(r);
}

TEST_F(ServerEventTest, TextsTooLongForThePayloadAreCutAndStillSigned) {
  StartCore("", false);
  ASSERT_EQ(SetServerSigningKey(MakeKey(2048)), 1);
  std::string longValue(6000, 'v'), name(3000, 'n');
  PostServerEvent(COMPONENT_CONFIGURATION, EVENT_FILTER_REJECTED, SEVERITY_SERVER, name.c_str(),
                  longValue.c_str(), 0, 0, SERVER_EVENT_TEXT_DATA, "data");
  std::vector<EventRecord*> queued = TakeIncoming();
  ASSERT_EQ(queued.size(), 1u);
  EventRecord* r = queued[0];
  EXPECT_LE(EventInlinePartBytes(r->Header), EVENT_PAYLOAD_BYTES);
  EXPECT_EQ(r->Header.SignatureLength, 256u);
  EXPECT_EQ(r->Header.Text1Length, 3001u) << "the first text fits whole";
  ASSERT_NE(r->Text2, nullptr);
  EXPECT_EQ(strlen(r->Text2) + 1, r->Header.Text2Length) << "the cut text keeps its NUL";
  EXPECT_TRUE(Verifies(RecordBytes(r), {}));
  FreeEventRecord(r);
}

TEST_F(ServerEventTest, NoServerEventIsQueuedDuringShutdown) {
  StartCore("", false);
  SetShutdownFlag();
  PostServerEvent(COMPONENT_ENGINE, EVENT_OUT_OF_MEMORY, SEVERITY_SERVER, "x", nullptr, 0, 0, 0, nullptr);
  EXPECT_TRUE(TakeIncoming().empty());
  EXPECT_EQ(EventCache.InUse.load(), 0u);
}

}  // namespace

namespace {

// Start-up raises configuration events before the worker threads run, and
// may do so before the queues' signals exist.
TEST(ServerEventsAtStartUp, EventsRaisedBeforeTheQueuesExistAreStoredOnceThePipelineRuns) {
  ScratchDir scratch;
  ASSERT_EQ(CreateEventCache(SmallCache()), 1);
  PostServerEvent(COMPONENT_CONFIGURATION, EVENT_APP_CONTAINER, SEVERITY_SERVER, "early", nullptr,
                  1, 0, 0, nullptr);
  ASSERT_EQ(InitEventQueues(), 1);
  PostServerEvent(COMPONENT_CONFIGURATION, EVENT_APP_CONTAINER, SEVERITY_SERVER, "later", nullptr,
                  1, 0, 0, nullptr);
  LoggingChannel = LoadTestChannel("Logging", "log=" + scratch.File("channel.log"));
  ASSERT_NE(LoggingChannel, nullptr);
  ASSERT_EQ(StartPipelineThreads(), 3);
  EXPECT_TRUE(WaitFor([] { return StoredCount.load() == 2; }));
  auto events = TestDriverCalls(ReadTestDriverLog(scratch.File("channel.log")), "EVENT");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Header().ClientMS, 0u);
  EXPECT_EQ(StopServerCore(), 0);
}

}  // namespace
