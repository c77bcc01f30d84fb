// Portability helpers that several deliverables link: the console log line,
// the host's own address, 32-bit number conversions and bounded text copies.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string_view>

// Console log line: title, ": ", the formatted message and CR LF on standard
// output. Each line is written whole (no other thread's line lands inside it)
// and flushed at once: tessald ends with SIGKILL, and a line still buffered
// for a pipe or file would be lost. OSLDebug writes the same bytes; the two
// names only tell the caller's intent.
int OSLError(const char* title, const char* format, ...) __attribute__((format(printf, 2, 3)));
int OSLDebug(const char* title, const char* format, ...) __attribute__((format(printf, 2, 3)));

// This host's IPv4 address in network byte order (as in a host-table entry):
// the first address of the node name, else 127.0.0.1. Never fails; safe to
// call from several threads at once.
uint32_t OSLGetHostIPAddress();
// The same lookup for a given name (the node name for OSLGetHostIPAddress).
uint32_t OSLResolveHostIPv4(const char* name);
// The first IPv4 address of a host name (network byte order) in *address;
// false, with *address unchanged, when the name has none. Thread-safe.
bool OSLLookupHostIPv4(const char* name, uint32_t* address);

// Number conversions with the semantics of the standard C conversions on a
// system whose long is 32 bits, on every platform:
//  - leading white space is skipped, then one optional sign;
//  - base 16 accepts an optional "0x" or "0X" prefix; base 0 picks 8, 10 or 16
//    from the prefix as the standard conversion does;
//  - reading stops at the first character that is no digit of the base;
//    `consumed` (optional) receives the number of characters used, 0 when
//    there were no digits (the result is then 0);
//  - OSLStrToU32: a minus sign negates modulo 2^32, and a magnitude above
//    4294967295 gives 4294967295;
//  - OSLStrToI32: the result saturates at 2147483647 and -2147483648.
// The text is read only within `text`: no NUL terminator is needed, so a
// fixed-width field of a longer value can be passed as it stands.
uint32_t OSLStrToU32(std::string_view text, int base, size_t* consumed = nullptr);
int32_t OSLStrToI32(std::string_view text, int base, size_t* consumed = nullptr);
// atoi as on a 32-bit system: OSLStrToI32 in base 10.
inline int32_t OSLAtoI32(std::string_view text) { return OSLStrToI32(text, 10); }

// Copies `source` into a fixed-size text field of `capacity` bytes, cutting it
// to capacity - 1 characters, always NUL-terminated (for capacity > 0).
// Returns the number of characters copied.
size_t OSLCopyText(char* field, size_t capacity, std::string_view source);
template <size_t N>
size_t OSLCopyText(char (&field)[N], std::string_view source) {
  return OSLCopyText(field, N, source);
}
