// Server-made events and the signature chain (see serverevents.h).
#include "serverevents.h"

#include <arpa/inet.h>
#include <string.h>
#include <time.h>

#include "eventcache.h"
#include "pipeline.h"
#include "serverstate.h"
#include "taudit/eventwire.h"
#include "taudit/osl.h"

namespace {

// The chain, guarded by IncomingQueue.Lock.
EVP_PKEY* SigningKey = nullptr;
uint32_t SequenceNumber = 0;
uint8_t LastSignature[SERVER_SIGNATURE_MAX_BYTES];
size_t LastSignatureLength = 0;

struct EvpMdCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~EvpMdCtx() { EVP_MD_CTX_free(ctx); }
};

// Signs the record (SignatureLength already 0, the signature part at
// `signatureOffset` in the payload) over the previous signature and its own
// bytes from offset 4. Returns the signature length, 0 on failure.
size_t Sign(const EventRecord* r, uint32_t signatureOffset, uint8_t* out, size_t outBytes) {
  if (SigningKey == nullptr) return 0;
  EvpMdCtx md;
  if (md.ctx == nullptr) return 0;
  uint8_t header[EVENT_HEADER_BYTES];
  EncodeEventHeader(r->Header, header, sizeof header);
  size_t length = outBytes;
  if (EVP_DigestSignInit(md.ctx, nullptr, EVP_sha256(), nullptr, SigningKey) != 1 ||
      EVP_DigestSignUpdate(md.ctx, LastSignature, LastSignatureLength) != 1 ||
      EVP_DigestSignUpdate(md.ctx, header + 4, sizeof header - 4) != 1 ||
      EVP_DigestSignUpdate(md.ctx, r->Payload, signatureOffset) != 1 ||
      EVP_DigestSignFinal(md.ctx, out, &length) != 1)
    return 0;
  return length;
}

struct Part {
  uint32_t flag;       // 0 for the component
  uint32_t EventHeader::*length;
  const void* bytes;   // NULL: absent
  size_t size;         // texts: with their NUL
  bool text;
};

// Copies the present parts into the payload in their order, each cut so that
// everything fits in `room` bytes (a cut text keeps its NUL; a text with no
// room left is left out). Returns the bytes used.
uint32_t PlaceParts(EventRecord* r, Part* parts, size_t count, uint32_t room) {
  uint32_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    Part& p = parts[i];
    if (p.bytes == nullptr) continue;
    size_t take = p.size < room - at ? p.size : room - at;
    if (take == 0) continue;
    memcpy(r->Payload + at, p.bytes, take);
    if (p.text) r->Payload[at + take - 1] = '\0';
    r->Header.*p.length = uint32_t(take);
    r->Header.Flags |= p.flag;
    at += uint32_t(take);
  }
  return at;
}

void Build(EventRecord* r, const char* component, uint32_t eventID, uint32_t severity,
           const char* originator, const char* text1, const char* text2, const char* text3,
           uint32_t value1, uint32_t value2, uint32_t value3, int dataSize, const void* data,
           uint32_t signatureRoom) {
  memset(&r->Header, 0, sizeof r->Header);
  r->Header.Flags = EVF_SIGNATURE;
  r->Header.ClientTimestamp = uint32_t(time(nullptr));
  r->Header.EventID = eventID;
  r->Header.Severity = severity;
  r->Header.Value1 = value1;
  r->Header.Value2 = value2;
  r->Header.Value3 = value3;
  r->Header.SessionID = 1;

  size_t dataBytes = 0;
  if (data != nullptr)
    dataBytes = dataSize == SERVER_EVENT_TEXT_DATA ? strlen(static_cast<const char*>(data)) + 1
                : dataSize > 0                     ? size_t(dataSize)
                                                   : 0;
  auto text = [](const char* t) { return t ? strlen(t) + 1 : 0; };
  Part parts[] = {
      {0, &EventHeader::ComponentLength, component ? component : "", text(component ? component : ""), true},
      {EVF_ORIGINATOR, &EventHeader::OriginatorLength, originator, text(originator), true},
      {EVF_TEXT1, &EventHeader::Text1Length, text1, text(text1), true},
      {EVF_TEXT2, &EventHeader::Text2Length, text2, text(text2), true},
      {EVF_TEXT3, &EventHeader::Text3Length, text3, text(text3), true},
      {EVF_DATA, &EventHeader::DataSize, dataBytes ? data : nullptr, dataBytes, false},
  };
  uint32_t used = PlaceParts(r, parts, sizeof parts / sizeof parts[0], EVENT_PAYLOAD_BYTES - signatureRoom);
  if (r->Header.Flags & EVF_DATA) r->Header.MIMEType = 1;
  r->ServerTimestamp = 0;
  r->SourceIP = ntohl(OSLGetHostIPAddress());
  r->Header.SignatureLength = 0;
  r->Header.Flags &= ~uint32_t(EVF_SIGNATURE);
  EventPlaceParts(r, used, nullptr);  // sets the part pointers and clears FilterName
}

uint32_t SignatureRoom() {
  std::lock_guard<std::mutex> hold(IncomingQueue.Lock);
  return SigningKey ? uint32_t(EVP_PKEY_get_size(SigningKey)) : 0;
}

}  // namespace

uint32_t QueueServerEventInBlock(EventRecord* r, const char* component, uint32_t eventID,
                                 uint32_t severity, const char* originator, const char* text1,
                                 const char* text2, const char* text3, uint32_t value1,
                                 uint32_t value2, uint32_t value3, int dataSize,
                                 const void* data) {
  Build(r, component, eventID, severity, originator, text1, text2, text3, value1, value2, value3,
        dataSize, data, SignatureRoom());
  uint32_t signatureOffset = uint32_t(EventInlinePartBytes(r->Header));

  std::unique_lock<std::mutex> hold(IncomingQueue.Lock);
  if (ShutdownFlag.load()) {
    hold.unlock();
    FreeEventRecord(r);
    return 0;
  }
  r->Header.ClientMS = SequenceNumber++;
  uint8_t signature[SERVER_SIGNATURE_MAX_BYTES];
  // The payload must still hold the signature (the key may have changed
  // since the room was reserved).
  size_t room = EVENT_PAYLOAD_BYTES - signatureOffset;
  size_t length = Sign(r, signatureOffset, signature, sizeof signature);
  if (length != 0 && length <= room) {
    memcpy(LastSignature, signature, length);
    LastSignatureLength = length;
    memcpy(r->Payload + signatureOffset, signature, length);
    r->Header.SignatureLength = uint32_t(length);
    r->Header.Flags |= EVF_SIGNATURE;
    r->Signature = r->Payload + signatureOffset;
  }
  uint32_t received = AppendIncomingLocked(r);
  return received;
}

void PostServerEventEx(const char* component, uint32_t eventID, uint32_t severity,
                       const char* originator, const char* text1, const char* text2,
                       const char* text3, uint32_t value1, uint32_t value2, uint32_t value3,
                       int dataSize, const void* data) {
  EventRecord* r = AllocEventRecord(1);
  if (r == nullptr) return;
  QueueServerEventInBlock(r, component, eventID, severity, originator, text1, text2, text3, value1,
                          value2, value3, dataSize, data);
}

void PostServerEvent(const char* component, uint32_t eventID, uint32_t severity, const char* text1,
                     const char* text2, uint32_t value1, uint32_t value2, int dataSize,
                     const void* data) {
  PostServerEventEx(component, eventID, severity, nullptr, text1, text2, nullptr, value1, value2, 0,
                    dataSize, data);
}

int SetServerSigningKey(EVP_PKEY* key) {
  if (key != nullptr) {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return 0;
    if (size_t(EVP_PKEY_get_size(key)) > SERVER_SIGNATURE_MAX_BYTES) return 0;
    if (EVP_PKEY_up_ref(key) != 1) return 0;
  }
  std::lock_guard<std::mutex> hold(IncomingQueue.Lock);
  EVP_PKEY_free(SigningKey);
  SigningKey = key;
  return 1;
}

void ResetSignatureChain() {
  std::lock_guard<std::mutex> hold(IncomingQueue.Lock);
  EVP_PKEY_free(SigningKey);
  SigningKey = nullptr;
  SequenceNumber = 0;
  LastSignatureLength = 0;
}
