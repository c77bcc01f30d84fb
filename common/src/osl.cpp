// The console log line, the own-address lookup, the 32-bit conversions and the
// bounded text copy (see osl.h).
#include "taudit/osl.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/utsname.h>

namespace {

int WriteLine(const char* title, const char* format, va_list args) {
  flockfile(stdout);
  int result = fprintf(stdout, "%s: ", title);
  if (result >= 0) result = vfprintf(stdout, format, args);
  if (result >= 0) result = fputs("\r\n", stdout);
  if (fflush(stdout) != 0) result = EOF;
  funlockfile(stdout);
  return result;
}

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// The common scan: sign, base prefix and digits; the magnitude saturates at
// `limit` (with `overflow` set) so that callers can apply their own rules.
uint64_t Scan(std::string_view t, int base, uint64_t limit, bool* negative, bool* overflow,
              size_t* consumed) {
  size_t i = 0;
  *negative = false;
  *overflow = false;
  if (consumed) *consumed = 0;
  while (i < t.size() && IsSpace(t[i])) ++i;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) *negative = t[i++] == '-';
  auto hexPrefix = [&] {
    return i + 2 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X') &&
           DigitValue(t[i + 2]) < 16;
  };
  if (base == 0) {
    if (hexPrefix()) base = 16;
    else if (i < t.size() && t[i] == '0') base = 8;
    else base = 10;
  }
  if (base < 2 || base > 36) return 0;
  if (base == 16 && hexPrefix()) i += 2;
  size_t first = i;
  uint64_t value = 0;
  for (; i < t.size() && DigitValue(t[i]) < base; ++i) {
    if (!*overflow) {
      value = value * unsigned(base) + unsigned(DigitValue(t[i]));
      if (value > limit) {
        value = limit;
        *overflow = true;
      }
    }
  }
  if (i == first) {
    *negative = false;
    return 0;
  }
  if (consumed) *consumed = i;
  return value;
}

}  // namespace

int OSLError(const char* title, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = WriteLine(title, format, args);
  va_end(args);
  return result;
}

int OSLDebug(const char* title, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = WriteLine(title, format, args);
  va_end(args);
  return result;
}

bool OSLLookupHostIPv4(const char* name, uint32_t* address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  bool ok = name && *name && getaddrinfo(name, nullptr, &hints, &found) == 0 && found;
  if (ok) *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  if (found) freeaddrinfo(found);
  return ok;
}

uint32_t OSLResolveHostIPv4(const char* name) {
  uint32_t address = inet_addr("127.0.0.1");
  OSLLookupHostIPv4(name, &address);
  return address;
}

uint32_t OSLGetHostIPAddress() {
  utsname node;
  if (uname(&node) != 0) return inet_addr("127.0.0.1");
  return OSLResolveHostIPv4(node.nodename);
}

uint32_t OSLStrToU32(std::string_view text, int base, size_t* consumed) {
  bool negative, overflow;
  uint64_t value = Scan(text, base, 0xFFFFFFFFu, &negative, &overflow, consumed);
  if (overflow) return 0xFFFFFFFFu;
  return negative ? uint32_t(0u - uint32_t(value)) : uint32_t(value);
}

int32_t OSLStrToI32(std::string_view text, int base, size_t* consumed) {
  bool negative, overflow;
  uint64_t value = Scan(text, base, 0x80000000u, &negative, &overflow, consumed);
  if (negative) return value >= 0x80000000u ? INT32_MIN : -int32_t(value);
  return value > 0x7FFFFFFFu ? INT32_MAX : int32_t(value);
}

size_t OSLCopyText(char* field, size_t capacity, std::string_view source) {
  if (capacity == 0) return 0;
  size_t n = source.size() < capacity - 1 ? source.size() : capacity - 1;
  memcpy(field, source.data(), n);
  field[n] = '\0';
  return n;
}
