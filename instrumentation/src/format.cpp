// Value formatting: UTF-16 to UTF-8, the clean-up of typed dotted names, time
// and connection-address texts, and MakeValueReadable, which turns one
// attribute value in the host's value forms into readable text.
//
// Everything here runs inside the host's event callbacks, on several threads
// at once: nothing allocates, nothing keeps state, and nothing reads outside
// the value's size or writes outside the caller's buffer.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <span>

#include "quilinst.h"

namespace {

// Appends to a fixed buffer; remembers when something did not fit, so that the
// caller can give up instead of handing on a cut text.
class TextOut {
 public:
  TextOut(char* out, size_t capacity) : out_(out), capacity_(capacity) {
    if (capacity_ > 0) out_[0] = '\0';
  }
  bool Overflowed() const { return overflowed_; }

  void Append(const char* text) { AppendBytes(text, strlen(text)); }

  void AppendF(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char piece[160];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(piece, sizeof piece, format, args);
    va_end(args);
    if (n < 0 || size_t(n) >= sizeof piece) {
      overflowed_ = true;
      return;
    }
    AppendBytes(piece, size_t(n));
  }

  // UTF-16 units up to the first zero unit, at most units.size() of them.
  void AppendUTF16(std::span<const char16_t> units) {
    for (char16_t unit : units) {
      if (unit == 0) break;
      char bytes[3];
      AppendBytes(bytes, size_t(UTF8EncodeChar(unit, bytes)));
      if (overflowed_) return;
    }
  }

  void AppendBytes(const char* bytes, size_t n) {
    if (overflowed_) return;
    if (capacity_ == 0 || n > capacity_ - 1 - length_) {
      overflowed_ = true;
      return;
    }
    memcpy(out_ + length_, bytes, n);
    length_ += n;
    out_[length_] = '\0';
  }

 private:
  char* out_;
  size_t capacity_;
  size_t length_ = 0;
  bool overflowed_ = false;
};

const char* Label(int index) { return programMesgTable[index]; }

uint32_t Word(std::span<const uint8_t> value, size_t offset) {
  return HVXRecordWord(value.data(), value.size(), offset);
}

uint16_t Half(std::span<const uint8_t> value, size_t offset) {
  if (offset > value.size() || value.size() - offset < 2) return 0;
  return uint16_t(value[offset] | value[offset + 1] << 8);
}

// The UTF-16 units of a value's bytes [offset, offset + bytes), copied out
// (the value need not be aligned): up to the first zero unit or the end.
void AppendValueText(TextOut& out, std::span<const uint8_t> value, size_t offset, size_t bytes) {
  if (offset > value.size()) return;
  bytes = std::min(bytes, value.size() - offset);
  for (size_t i = 0; i + 2 <= bytes; i += 2) {
    char16_t unit = char16_t(value[offset + i] | value[offset + i + 1] << 8);
    if (unit == 0) return;
    out.AppendUTF16(std::span<const char16_t>(&unit, 1));
    if (out.Overflowed()) return;
  }
}

// The name of an entry, or false when the host cannot name it.
bool AppendEntryName(TextOut& out, uint32_t entryID) {
  char16_t name[HSX_NAME_UNITS];
  if (HSXGetLocalEntryName(entryID, HSX_NAME_DOTTED, name) != 0) return false;
  out.AppendUTF16(std::span<const char16_t>(name, HSX_NAME_UNITS));
  return true;
}

bool AppendSchemaName(TextOut& out, uint32_t schemaID) {
  char16_t name[HSX_NAME_UNITS];
  if (HSXGetLocalSchemaName(schemaID, name) != 0) return false;
  out.AppendUTF16(std::span<const char16_t>(name, HSX_NAME_UNITS));
  return true;
}

void AppendHexBytes(TextOut& out, std::span<const uint8_t> bytes) {
  for (uint8_t byte : bytes) out.AppendF("%02X ", unsigned(byte));
}

void AppendNetAddress(TextOut& out, std::span<const uint8_t> value) {
  uint32_t type = Word(value, 0);
  std::span<const uint8_t> address = value.subspan(8);
  std::span<const uint8_t> used = address.first(std::min<size_t>(Word(value, 4), address.size()));
  auto hexForm = [&](int label) {
    out.AppendF("%s: ", Label(label));
    AppendHexBytes(out, used);
  };
  switch (type) {
    case 0: hexForm(MSG_ADDRESS_ZQT); return;
    case 1:
      out.AppendF("%s: %d.%d.%d.%d", Label(MSG_ADDRESS_IP), address[0], address[1], address[2],
                  address[3]);
      return;
    case 2: case 3: case 4: case 5: case 6: case 7:
      hexForm(MSG_ADDRESS_SDLC + int(type) - 2);
      return;
    case 8: case 9:
      if (value.size() < 14) return;  // too short for the port and the IPv4 address
      out.AppendF("%s: %d.%d.%d.%d:%d", Label(type == 8 ? MSG_ADDRESS_UDP : MSG_ADDRESS_TCP),
                  address[2], address[3], address[4], address[5], address[0] * 256 + address[1]);
      return;
    case 10: hexForm(MSG_ADDRESS_UDP6); return;
    case 11: hexForm(MSG_ADDRESS_TCP6); return;
    case 12: case 15: hexForm(MSG_COUNT); return;
    default: AppendHexBytes(out, value); return;
  }
}

struct RightLabel {
  uint32_t Mask;
  int Label;
};
constexpr RightLabel kEntryRights[] = {
    {HVX_ENTRY_BROWSE, MSG_ENTRY_BROWSE},         {HVX_ENTRY_ADD, MSG_ENTRY_ADD},
    {HVX_ENTRY_DELETE, MSG_ENTRY_DELETE},         {HVX_ENTRY_RENAME, MSG_ENTRY_RENAME},
    {HVX_ENTRY_SUPERVISOR, MSG_ENTRY_SUPERVISOR}, {HVX_ENTRY_INHERIT_CTL, MSG_ENTRY_INHERIT},
};
constexpr RightLabel kAttributeRights[] = {
    {HVX_ATTR_COMPARE, MSG_ATTRIBUTE_COMPARE},       {HVX_ATTR_READ, MSG_ATTRIBUTE_READ},
    {HVX_ATTR_WRITE, MSG_ATTRIBUTE_WRITE},           {HVX_ATTR_SELF, MSG_ATTRIBUTE_SELF},
    {HVX_ATTR_SUPERVISOR, MSG_ATTRIBUTE_SUPERVISOR}, {HVX_ATTR_INHERIT_CTL, MSG_ATTRIBUTE_INHERIT},
};

void AppendAcl(TextOut& out, std::span<const uint8_t> value) {
  out.AppendF("%s: ", Label(MSG_ENTRY_ID));
  if (!AppendEntryName(out, Word(value, 0))) out.Append("-");
  out.Append(", ");

  uint32_t attribute = Word(value, 4);
  out.AppendF("%s: ", Label(MSG_ATTRIBUTE_ID));
  bool named = AppendSchemaName(out, attribute);
  if (!named) {
    switch (attribute) {
      case HVX_ACL_PUBLIC: out.Append("[Public]"); break;
      case HVX_ACL_ENTRY_RIGHTS: out.Append("[Entry Rights]"); break;
      case HVX_ACL_ALL_ATTRIBUTES_RIGHTS: out.Append("[All Attributes Rights]"); break;
      default: out.Append("-"); break;
    }
  }
  out.Append(", ");

  std::span<const RightLabel> table = !named && attribute == HVX_ACL_ENTRY_RIGHTS
                                          ? std::span<const RightLabel>(kEntryRights)
                                          : std::span<const RightLabel>(kAttributeRights);
  uint32_t rights = Word(value, 8);
  out.AppendF("%s: ", Label(MSG_PRIVILEGES));
  bool any = false;
  for (const RightLabel& right : table) {
    if ((rights & right.Mask) == 0) continue;
    if (any) out.Append(", ");
    out.Append(Label(right.Label));
    any = true;
  }
}

// Text list: count at 0, items from 4, each its length L, L bytes of text and
// 2 padding bytes when L leaves the next item 2 bytes short of 4. Only items
// that lie wholly inside the value are read, whatever the count says.
void AppendTextList(TextOut& out, std::span<const uint8_t> value) {
  uint32_t count = Word(value, 0);
  size_t offset = 4;
  for (uint32_t i = 0; i < count; ++i) {
    if (offset > value.size() || value.size() - offset < 4) return;
    size_t length = Word(value, offset);
    size_t text = offset + 4;
    if (length > value.size() - text) return;
    if (i > 0) out.Append("; ");
    AppendValueText(out, value, text, length);
    offset = text + length + (length & 2);
  }
}

void AppendLocalTime(TextOut& out, uint32_t seconds) {
  char text[DATE_TIME_BYTES];
  DateTime(seconds, text);
  out.Append(text);
}

}  // namespace

extern "C" {

int UTF8EncodeChar(char16_t unit, char* out) {
  if (unit < 0x80) {
    out[0] = char(unit);
    return 1;
  }
  if (unit < 0x800) {
    out[0] = char(0xC0 | (unit >> 6));
    out[1] = char(0x80 | (unit & 0x3F));
    return 2;
  }
  out[0] = char(0xE0 | (unit >> 12));
  out[1] = char(0x80 | ((unit >> 6) & 0x3F));
  out[2] = char(0x80 | (unit & 0x3F));
  return 3;
}

int UTF8Encode(const char16_t* text, char* out, size_t capacity) {
  if (capacity == 0) return 0;
  size_t length = 0;
  for (; text != nullptr && *text != 0; ++text) {
    char bytes[3];
    size_t n = size_t(UTF8EncodeChar(*text, bytes));
    if (n > capacity - 1 - length) break;  // the last whole character that fits
    memcpy(out + length, bytes, n);
    length += n;
  }
  out[length] = '\0';
  return int(length);
}

void CleanDN(char* text) {
  size_t read = 0, write = 0;
  bool skipping = false;
  while (text[read] != '\0') {
    char c = text[read];
    if (c == 'T' && text[read + 1] == '=') break;  // the tree part is cut off
    if (c == '.' && !skipping) {
      skipping = true;
      ++read;
    } else if (c == '=' && skipping) {
      text[write++] = '.';
      skipping = false;
      ++read;
    } else if (c == '\\') {
      if (text[read + 1] == '\0') {
        ++read;  // a backslash at the very end is dropped
      } else {
        text[write++] = c;
        text[write++] = text[read + 1];
        read += 2;
      }
    } else {
      if (!skipping) text[write++] = c;
      ++read;
    }
  }
  // Also when nothing was dropped before a "T=": the name ends there.
  text[write] = '\0';
}

int DateTime(uint32_t seconds, char* out) {
  time_t when = time_t(seconds);
  struct tm local;
  if (localtime_r(&when, &local) == nullptr || strftime(out, DATE_TIME_BYTES, "%x %X", &local) == 0)
    out[0] = '\0';
  return 1;
}

int GetConnAddress(uint32_t connectionNumber, char* out) {
  uint32_t type = 0, length = 0;
  uint8_t address[CONN_ADDRESS_BYTES] = {};
  out[0] = '\0';
  int error = ConnTblGetConnAddress(connectionNumber, &type, CONN_ADDRESS_BYTES, &length, address, 0);
  if (error != 0) return error;
  TextOut text(out, CONN_ADDRESS_TEXT_BYTES);
  if (type == 0) {
    AppendHexBytes(text, std::span<const uint8_t>(address, std::min<uint32_t>(length, CONN_ADDRESS_BYTES)));
  } else {
    text.AppendF("%u.%u.%u.%u", unsigned(address[2]), unsigned(address[3]), unsigned(address[4]),
                 unsigned(address[5]));
  }
  return 0;
}

int MakeValueReadable(uint32_t syntax, const void* valueBytes, uint32_t size, char* out) {
  TextOut text(out, READABLE_VALUE_BYTES);
  if (size == 0) return 1;
  if (syntax < 1 || syntax > 27) return 0;
  std::span<const uint8_t> value(static_cast<const uint8_t*>(valueBytes), size);

  // The smallest value each form is read from; a shorter one is the empty text.
  size_t minimum = 0;
  switch (syntax) {
    case 1: case 7: case 8: case 20: case 22: case 24: case 27: minimum = 4; break;
    case 6: case 19: minimum = 8; break;
    case 12: case 17: minimum = 12; break;
    case 15: minimum = 16; break;
    case 2: case 3: case 4: case 5: case 10: minimum = 0; break;
    default: return 0;  // no readable form
  }
  if (size < minimum) return 1;

  switch (syntax) {
    case 1:
      if (!AppendEntryName(text, Word(value, 0))) {
        out[0] = '\0';
        return 1;
      }
      break;
    case 2: case 3: case 4: case 5: case 10:
      AppendValueText(text, value, 0, size);
      break;
    case 6: AppendTextList(text, value); break;
    case 7: text.Append(Label(Word(value, 0) != 0 ? MSG_TRUE : MSG_FALSE)); break;
    case 8: case 22: case 27: text.AppendF("%d", int32_t(Word(value, 0))); break;
    case 12: AppendNetAddress(text, value); break;
    case 15: {
      // The path: 8-bit text from 12, up to its NUL or the value's end.
      const char* path = reinterpret_cast<const char*>(value.data() + 12);
      size_t pathLength = strnlen(path, size - 12);
      text.AppendF("%s: %d, %s: 0x%X, %s: ", Label(MSG_NAME_SPACE_TYPE), int32_t(Word(value, 0)),
                   Label(MSG_VOLUME_ENTRY_ID), Word(value, 4), Label(MSG_PATH));
      text.AppendBytes(path, pathLength);
      break;
    }
    case 17: AppendAcl(text, value); break;
    case 19:
      text.AppendF("%s: %d, %s: %d, %s: %d", Label(MSG_SECONDS), int32_t(Word(value, 0)),
                   Label(MSG_REPLICA_NUMBER), Half(value, 4), Label(MSG_EVENT), Half(value, 6));
      break;
    case 20:
      if (!AppendSchemaName(text, Word(value, 0))) {
        out[0] = '\0';
        return 1;
      }
      break;
    case 24: AppendLocalTime(text, Word(value, 0)); break;
  }
  if (text.Overflowed()) {
    out[0] = '\0';
    return 0;
  }
  return 1;
}

}  // extern "C"
