// LogProtocol: the command bytes, replies and byte formats of the client
// protocol between an event source and tessald.
//
// The server (server/src/protocol.cpp), the submission library
// (platform/evpost) and the byte-for-byte tests all build and read these
// formats through this one header, so the two sides cannot drift apart.
// Little-endian words go through eventwire.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "taudit/md5.h"

constexpr uint16_t LOGP_DEFAULT_PORT = 289;

// The greeting: the byte 0x01, the length byte L and L bytes of text.
constexpr uint8_t LOGP_GREETING_MARK = 0x01;
constexpr size_t LOGP_GREETING_MAX_BYTES = 2 + 255;
// The challenge text of one connection, "%x:%lu" with the second value 1.
constexpr size_t LOGP_CHALLENGE_BYTES = 83;

// Replies of the first phase and of the few requests that answer with a byte.
enum : uint8_t {
  LOGP_REPLY_OK = 1,
  LOGP_REPLY_REFUSED = 2,
  LOGP_REPLY_SECURE = 5,  // TLS login accepted while the server runs in secure mode
};

// Commands of the first phase (one byte each).
enum : uint8_t {
  LOGP_LOGIN = 'A',       // password or challenge login
  LOGP_SCHEMA = 'G',      // log-schema query, two more bytes follow
  LOGP_TO_PLAIN = 'N',    // return to the plain transport
  LOGP_TLS_LOGIN = 'T',   // TLS login with a client certificate
};

// Login modes of 'A': 0 is a directory password, anything else a challenge.
constexpr uint8_t LOGP_MODE_PASSWORD = 0;
constexpr uint8_t LOGP_MODE_CHALLENGE = 1;
// Longest name and secret an 'A' login may announce.
constexpr uint32_t LOGP_MAX_LOGIN_TEXT = 768;

// Requests of the second phase: the whole 32-bit command word is compared.
enum : uint32_t {
  LOGP_REQ_CACHE_SETTINGS = 'C',
  LOGP_REQ_ADD_MONITOR = 'D',
  LOGP_REQ_SHORT_EVENT = 'E',   // 56-byte header
  LOGP_REQ_MONITOR_REPORT = 'M',
  LOGP_REQ_TO_PLAIN = 'N',
  LOGP_REQ_REMOVE_ALL_MONITORS = 'S',
  LOGP_REQ_EVENT = 'V',         // 92-byte header
  LOGP_REQ_WAIT_MODE = 'W',
  LOGP_REQ_REMOVE_MONITOR = 'X',
};

// The reply to 'G' "Eg" and the end of a log-schema listing.
constexpr std::string_view LOGP_PRODUCT_LINE = "\r\nTessal Audit\r\n";
constexpr std::string_view LOGP_SCHEMA_END = "\r\n+-++++\r\n";

// The reply to 'C': 76 bytes, the byte of value 0 after "LogCacheSecure=" included.
constexpr size_t LOGP_CACHE_SETTINGS_BYTES = 76;
// Writes the cache settings text (without a terminating NUL) and returns its
// length, LOGP_CACHE_SETTINGS_BYTES; 0 when `capacity` is too small.
size_t FormatCacheSettings(char* out, size_t capacity);

// The challenge text for `number`: lower-case hexadecimal without leading
// zeros, a colon and the digit 1. Returns its length.
size_t FormatChallenge(uint32_t number, char out[LOGP_CHALLENGE_BYTES]);

// The greeting bytes for `challenge` into `out`; returns how many were
// written, 0 when they do not fit `capacity` or the text passes 255 bytes.
size_t EncodeGreeting(std::string_view challenge, uint8_t* out, size_t capacity);

// The challenge inside a greeting text (what stands between '[' and ']');
// false when the text holds none.
bool DecodeGreetingChallenge(std::string_view text, std::string_view* challenge);

// The secret of a challenge login: the 32 lower-case hexadecimal digits of the
// MD5 digest over the challenge text followed by the credentials text.
void ChallengeResponse(std::string_view challenge, std::string_view credentials,
                       char hex[2 * MD5_DIGEST_BYTES + 1]);

// Compares two byte strings in time that depends only on their lengths.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// An 'A' login after its command byte: the mode, the word N, N bytes of name,
// the word S and S bytes of secret. Returns the bytes written, 0 when they do
// not fit or a text passes LOGP_MAX_LOGIN_TEXT.
size_t EncodeLoginRequest(uint8_t mode, std::string_view name, std::string_view secret,
                          uint8_t* out, size_t capacity);

// A text of the first phase: it ends at its first NUL or after its bytes.
inline std::string_view LoginText(const char* bytes, size_t n) {
  size_t length = 0;
  while (length < n && bytes[length] != '\0') ++length;
  return std::string_view(bytes, length);
}
