// Audit events that tessald raises about itself (application 0x0001), and the
// signature chain that links them.
//
// A server-made event is built in a block of the event cache and enters the
// incoming queue like a client event, so it passes the logging channel and
// the filters. It carries SessionID 1 and the host's own address. Each one is
// signed (RSA, PKCS #1 v1.5, SHA-256) with the server's private key over the
// previous server-made event's signature followed by its own bytes from
// offset 4 (header words 4 to 88, SignatureLength 0) up to its signature part;
// ClientMS holds its place in the chain. Sequence number, signing and queueing
// happen under the incoming queue's lock, so chain order is queue order.
//
// When no key is set or the signing fails, the event goes out without a
// signature (the Signature flag cleared) and the chain stays as it was: the
// next signature still covers the last signature that was made. The sequence
// number counts every server-made event, signed or not, so a gap in the signed
// numbers shows where an unsigned event went.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <openssl/evp.h>

#include "taudit/eventrecord.h"

constexpr const char* COMPONENT_ENGINE = "Tessal Audit\\Engine";
constexpr const char* COMPONENT_CONFIGURATION = "Tessal Audit\\Configuration";
constexpr const char* COMPONENT_HEARTBEAT = "Tessal Audit\\Heartbeat";

constexpr uint32_t SEVERITY_SERVER = 7;
constexpr uint32_t SEVERITY_HEARTBEAT_MISSED = 2;

enum : uint32_t {
  EVENT_HEARTBEAT_MISSED = 0x10001,
  EVENT_APP_CONTAINER = 0x10003,
  EVENT_APP_OBJECT = 0x10004,
  EVENT_APP_UNREADABLE = 0x10005,
  EVENT_CHANNEL_OBJECT = 0x10006,
  EVENT_CHANNEL_NOT_LOADED = 0x10007,
  EVENT_LOGGING_CHANNEL_SELECTED = 0x10008,
  EVENT_LOGGING_CHANNEL_NOT_FOUND = 0x10009,
  EVENT_OUT_OF_MEMORY = 0x1000A,
  EVENT_CHANNEL_CONTAINER = 0x1000E,
  EVENT_FILTER_CONTAINER = 0x1000F,
  EVENT_FILTER_OBJECT = 0x10010,
  EVENT_FILTER_REJECTED = 0x10011,
  EVENT_HEARTBEAT_OBJECT = 0x10012,
  EVENT_HEARTBEAT_REJECTED = 0x10013,
};

// dataSize SERVER_EVENT_TEXT_DATA: `data` is a NUL-terminated text whose size
// counts its NUL.
constexpr int SERVER_EVENT_TEXT_DATA = -1;

// The largest signature the chain keeps (an 8192-bit key).
constexpr size_t SERVER_SIGNATURE_MAX_BYTES = 1024;

// The short form. Texts NULL for absent parts, data NULL for none. The event
// is lost without a trace when no block can be had. Any thread.
void PostServerEvent(const char* component, uint32_t eventID, uint32_t severity, const char* text1,
                     const char* text2, uint32_t value1, uint32_t value2, int dataSize,
                     const void* data);

// The full form (heartbeats).
void PostServerEventEx(const char* component, uint32_t eventID, uint32_t severity,
                       const char* originator, const char* text1, const char* text2,
                       const char* text3, uint32_t value1, uint32_t value2, uint32_t value3,
                       int dataSize, const void* data);

// Builds the event in `block` (taken from the cache by the caller), signs and
// queues it. Returns the received counter after it was queued, 0 when it was
// not queued (shutdown; the block is then back in the cache). Used by the
// event cache, whose own out-of-memory event must not grow the cache.
uint32_t QueueServerEventInBlock(EventRecord* block, const char* component, uint32_t eventID,
                                 uint32_t severity, const char* originator, const char* text1,
                                 const char* text2, const char* text3, uint32_t value1,
                                 uint32_t value2, uint32_t value3, int dataSize,
                                 const void* data);

// The server's private key (an RSA key of at most 8192 bits), held with its
// own reference; NULL drops it. Start-up sets it with the server identity;
// tests may change it at any time. Returns 1, or 0 for a key that is not RSA
// or too large (the previous key stays).
int SetServerSigningKey(EVP_PKEY* key);

// Chain state back to the start of a run: sequence number 0, no previous
// signature, no key. For tests that run the core several times in a process.
void ResetSignatureChain();
