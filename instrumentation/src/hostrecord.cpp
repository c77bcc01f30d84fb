// Bounded reads of host event records and the bounded copies of their texts.
#include "hostrecord.h"

#include "quilinst.h"

size_t WholeUTF8(const char* text, size_t length) {
  // Walk back over continuation bytes to the last character's first byte.
  size_t start = length;
  while (start > 0 && (uint8_t(text[start - 1]) & 0xC0) == 0x80 && length - start < 3) --start;
  if (start == 0) return length;  // only continuation bytes: nothing to judge
  uint8_t lead = uint8_t(text[start - 1]);
  size_t need = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
  size_t have = length - (start - 1);
  return have < need ? start - 1 : length;
}

size_t CopyText8(const uint8_t* text, size_t length, char* out, size_t capacity) {
  size_t limit = capacity - 1;
  size_t n = 0;
  while (n < limit && n < length && text[n] != 0) {
    out[n] = char(text[n]);
    ++n;
  }
  bool ended = n < length && n < limit;  // stopped at the NUL
  if (!ended) n = WholeUTF8(out, n);
  out[n] = 0;
  return n;
}

size_t HostRecord::InlineText(size_t offset, char* out, size_t capacity) const {
  std::span<const uint8_t> text = Bytes(offset, capacity);
  if (text.empty()) {
    out[0] = 0;
    return 0;
  }
  return CopyText8(text.data(), text.size(), out, capacity);
}

size_t HostRecord::InlineUTF16(size_t offset, char* out, size_t capacity) const {
  std::span<const uint8_t> bytes = Bytes(offset, size_);
  size_t n = 0;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char16_t unit = char16_t(bytes[i] | bytes[i + 1] << 8);
    if (unit == 0) break;
    char encoded[3];
    size_t length = size_t(UTF8EncodeChar(unit, encoded));
    if (n + length > capacity - 1) break;
    memcpy(out + n, encoded, length);
    n += length;
  }
  out[n] = 0;
  return n;
}
