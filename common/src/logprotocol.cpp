// The byte formats of LogProtocol (see logprotocol.h).
#include "taudit/logprotocol.h"

#include <stdio.h>
#include <string.h>

#include "taudit/eventwire.h"

size_t FormatCacheSettings(char* out, size_t capacity) {
  // The format carries a %c filled with the byte 0, so the text is built
  // piecewise: snprintf would stop the C string there.
  char head[64];
  int a = snprintf(head, sizeof head, "LogCacheDir=%s\r\nLogCachePort=%d\r\nLogCacheSecure=", "", 288);
  char tail[64];
  int b = snprintf(tail, sizeof tail, "\r\nLogReconnectInterval=%d\r\n", 600);
  if (a < 0 || b < 0) return 0;
  size_t total = size_t(a) + 1 + size_t(b);
  if (total > capacity) return 0;
  memcpy(out, head, size_t(a));
  out[a] = '\0';
  memcpy(out + a + 1, tail, size_t(b));
  return total;
}

size_t FormatChallenge(uint32_t number, char out[LOGP_CHALLENGE_BYTES]) {
  int n = snprintf(out, LOGP_CHALLENGE_BYTES, "%x:%lu", number, 1ul);
  return n < 0 ? 0 : size_t(n);
}

size_t EncodeGreeting(std::string_view challenge, uint8_t* out, size_t capacity) {
  char text[256];
  int n = snprintf(text, sizeof text, "Tessal Audit %s [%.*s]\r\n", "Linux", int(challenge.size()),
                   challenge.data());
  if (n < 0 || size_t(n) >= sizeof text || size_t(n) + 2 > capacity) return 0;
  out[0] = LOGP_GREETING_MARK;
  out[1] = uint8_t(n);
  memcpy(out + 2, text, size_t(n));
  return size_t(n) + 2;
}

bool DecodeGreetingChallenge(std::string_view text, std::string_view* challenge) {
  size_t open = text.find('[');
  if (open == std::string_view::npos) return false;
  size_t close = text.find(']', open + 1);
  if (close == std::string_view::npos) return false;
  *challenge = text.substr(open + 1, close - open - 1);
  return true;
}

void ChallengeResponse(std::string_view challenge, std::string_view credentials,
                       char hex[2 * MD5_DIGEST_BYTES + 1]) {
  MD5State state;
  MD5Reset(&state);
  MD5AddData(&state, challenge.data(), uint32_t(challenge.size()));
  MD5AddData(&state, credentials.data(), uint32_t(credentials.size()));
  uint8_t digest[MD5_DIGEST_BYTES];
  MD5GetDigest(digest, &state);
  MD5DigestToHex(digest, hex);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile uint8_t difference = 0;
  for (size_t i = 0; i < a.size(); ++i) difference = difference | uint8_t(a[i] ^ b[i]);
  return difference == 0;
}

size_t EncodeLoginRequest(uint8_t mode, std::string_view name, std::string_view secret,
                          uint8_t* out, size_t capacity) {
  if (name.size() > LOGP_MAX_LOGIN_TEXT || secret.size() > LOGP_MAX_LOGIN_TEXT) return 0;
  size_t total = 1 + 4 + name.size() + 4 + secret.size();
  if (total > capacity) return 0;
  uint8_t* at = out;
  *at++ = mode;
  StoreLE32(at, uint32_t(name.size()));
  at += 4;
  memcpy(at, name.data(), name.size());
  at += name.size();
  StoreLE32(at, uint32_t(secret.size()));
  at += 4;
  memcpy(at, secret.data(), secret.size());
  return total;
}
