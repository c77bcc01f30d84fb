// Message templates: compiling, the token table and both renderers.
#include "taudit/bodytemplate.h"

#include <stdint.h>
#include <string.h>
#include <time.h>

#include "taudit/driveralloc.h"

namespace {

// The day and month names of every date form, independent of the locale.
constexpr const char kDayNames[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char kMonthNames[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr std::string_view kNull = "(null)";

// One field's value: a number, a text (absent when NULL), or nothing known.
struct FieldValue {
  enum Kind { Number, Text, Unknown } kind;
  uint32_t number;
  std::string_view text;
  bool textPresent;
};

FieldValue NumberValue(uint32_t v) { return {FieldValue::Number, v, {}, false}; }
FieldValue TextValue(const char* t) {
  if (t == nullptr) return {FieldValue::Text, 0, {}, false};
  return {FieldValue::Text, 0, std::string_view(t), true};
}
// A text part of the record: up to its first NUL, never beyond its length
// word.
FieldValue PartValue(const char* t, uint32_t length) {
  if (t == nullptr) return {FieldValue::Text, 0, {}, false};
  return {FieldValue::Text, 0, std::string_view(t, strnlen(t, length)), true};
}

// The data part: as text it ends at its first zero byte and never runs beyond
// DataSize; as a number it is its first four bytes, little-endian, with the
// bytes beyond DataSize read as 0.
FieldValue DataValue(const EventRecord* e, bool asText) {
  const uint8_t* data = e->Data;
  uint32_t size = data ? e->Header.DataSize : 0;
  if (asText) {
    if (data == nullptr) return {FieldValue::Text, 0, {}, false};
    const void* zero = memchr(data, 0, size);
    size_t n = zero ? size_t(static_cast<const uint8_t*>(zero) - data) : size;
    return {FieldValue::Text, 0, std::string_view(reinterpret_cast<const char*>(data), n), true};
  }
  uint32_t v = 0;
  for (uint32_t i = 0; i < 4 && i < size; ++i) v |= uint32_t(data[i]) << (8 * i);
  return NumberValue(v);
}

FieldValue Field(char letter, const EventRecord* e, bool asText) {
  const EventHeader& h = e->Header;
  switch (letter) {
    case '1': return NumberValue(h.Value1);
    case '2': return NumberValue(h.Value2);
    case '3': return NumberValue(h.Value3);
    case 'A': return NumberValue(e->ServerTimestamp);
    case 'B': return PartValue(e->Originator, h.OriginatorLength);
    case 'C': return NumberValue(h.ClientTimestamp);
    case 'D': return DataValue(e, asText);
    case 'E': return TextValue(e->FilterName);
    case 'F': return PartValue(e->Text3, h.Text3Length);
    case 'G': return NumberValue(h.Grouping);
    case 'H': return NumberValue(h.OriginatorType);
    case 'I': return NumberValue(h.EventID);
    case 'L': return NumberValue(h.Severity);
    case 'M': return NumberValue(h.MIMEType);
    case 'O': return PartValue(e->Component, h.ComponentLength);
    case 'R': return NumberValue(e->SourceIP);
    case 'S': return PartValue(e->Text1, h.Text1Length);
    case 'T': return PartValue(e->Text2, h.Text2Length);
    case 'U': return PartValue(e->Target, h.TargetLength);
    case 'V': return NumberValue(h.TargetType);
    case 'X': return NumberValue(h.DataSize);
    case 'Y': return PartValue(e->SubTarget, h.SubTargetLength);
    default: return {FieldValue::Unknown, 0, {}, false};
  }
}

// A small writer into the token buffer; the buffer is always large enough
// for the forms below (the longest, r, takes 31 characters).
struct Out {
  char* at;
  void Put(char c) { *at++ = c; }
  void Put(std::string_view s) {
    memcpy(at, s.data(), s.size());
    at += s.size();
  }
  void Decimal(uint64_t v) {
    char digits[20];
    int n = 0;
    do {
      digits[n++] = char('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0) Put(digits[--n]);
  }
  void TwoDigits(int v) {
    Put(char('0' + v / 10 % 10));
    Put(char('0' + v % 10));
  }
  void Hex(uint32_t v) {
    char digits[8];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v != 0);
    while (n > 0) Put(digits[--n]);
  }
};

// "%a, %d %b %Y %H:%M:%S" with our own names.
void PutDateTime(Out& out, const tm& t) {
  out.Put(kDayNames[t.tm_wday % 7]);
  out.Put(", ");
  out.TwoDigits(t.tm_mday);
  out.Put(' ');
  out.Put(kMonthNames[t.tm_mon % 12]);
  out.Put(' ');
  out.Decimal(uint64_t(t.tm_year + 1900));
  out.Put(' ');
  out.TwoDigits(t.tm_hour);
  out.Put(':');
  out.TwoDigits(t.tm_min);
  out.Put(':');
  out.TwoDigits(t.tm_sec);
}

// The system's standard offset east of UTC in seconds (daylight saving not
// applied), from the time zone rules of TZ.
long StandardOffsetEast() {
  tzset();
  return -timezone;
}

}  // namespace

std::string_view RenderNumber(char format, uint32_t v, TokenBuffer* buffer) {
  Out out{buffer->text};
  switch (format) {
    case 'B': return v ? "Yes" : "No";
    case 'b': return v ? "TRUE" : "FALSE";
    case 'N': out.Decimal(v); break;
    case 'n': {
      int32_t s = int32_t(v);
      if (s < 0) out.Put('-');
      out.Decimal(s < 0 ? uint64_t(-int64_t(s)) : uint64_t(s));
      break;
    }
    case 'X': out.Hex(v); break;
    case 'I':
    case 'i':
      for (int i = 0; i < 4; ++i) {
        int shift = format == 'I' ? 24 - 8 * i : 8 * i;
        if (i) out.Put('.');
        out.Decimal((v >> shift) & 0xFF);
      }
      break;
    case 'D':
    case 'T': {
      time_t when = time_t(v);
      if (!buffer->localCached || buffer->localWhen != int64_t(when) || buffer->localZone != timezone ||
          buffer->localDaylight != daylight || buffer->localNames[0] != tzname[0] ||
          buffer->localNames[1] != tzname[1]) {
        if (localtime_r(&when, &buffer->localTime) == nullptr) {
          buffer->localCached = false;
          return {};
        }
        buffer->localCached = true;
        buffer->localWhen = int64_t(when);
        buffer->localZone = timezone;
        buffer->localDaylight = daylight;
        buffer->localNames[0] = tzname[0];
        buffer->localNames[1] = tzname[1];
      }
      const tm& t = buffer->localTime;
      if (format == 'D') {
        out.TwoDigits(t.tm_mon + 1);
        out.Put('/');
        out.TwoDigits(t.tm_mday);
        out.Put('/');
        out.TwoDigits(t.tm_year % 100);
      } else {
        out.TwoDigits(t.tm_hour);
        out.Put(':');
        out.TwoDigits(t.tm_min);
        out.Put(':');
        out.TwoDigits(t.tm_sec);
      }
      break;
    }
    case 'R':
    case 'r': {
      long east = format == 'r' ? StandardOffsetEast() : 0;
      time_t when = time_t(int64_t(v) + east);
      tm t;
      if (gmtime_r(&when, &t) == nullptr) return {};
      PutDateTime(out, t);
      long magnitude = east < 0 ? -east : east;
      long zone = magnitude / 3600 * 100 + magnitude % 3600 / 60;
      out.Put(' ');
      out.Put(east < 0 ? '-' : '+');
      out.Put(char('0' + zone / 1000 % 10));
      out.Put(char('0' + zone / 100 % 10));
      out.TwoDigits(int(zone % 100));
      break;
    }
    default: return {};
  }
  return std::string_view(buffer->text, size_t(out.at - buffer->text));
}

const char* TemplateMonthName(int month) { return kMonthNames[((month % 12) + 12) % 12]; }

bool IsTemplateFormatLetter(char c) {
  switch (c) {
    case 'B': case 'D': case 'I': case 'N': case 'R': case 'S': case 'T': case 'X':
    case 'b': case 'i': case 'n': case 'r':
      return true;
    default:
      return false;
  }
}

int AddBodyElement(BodyElement** list, const char* text, int length) {
  if (length <= 0) return 1;
  BodyElement* element = static_cast<BodyElement*>(DriverAllocate(sizeof(BodyElement)));
  if (element == nullptr) return 0;
  *element = BodyElement{text, length, nullptr};
  BodyElement** tail = list;
  while (*tail != nullptr) tail = &(*tail)->Next;
  *tail = element;
  return 1;
}

int CompileBody(const char* text, BodyElement** list) {
  const char* start = text;
  const char* cursor = text;
  while (*cursor != '\0') {
    if (*cursor != '$') {
      ++cursor;
    } else if (cursor[1] == '\0') {
      ++cursor;  // a last "$" belongs to the last literal run
    } else if (IsTemplateFormatLetter(cursor[1])) {
      if (cursor[2] == '\0') {
        cursor += 2;  // no field letter: the two characters stay literal
        continue;
      }
      AddBodyElement(list, start, int(cursor - start));
      AddBodyElement(list, cursor, 3);
      start = cursor = cursor + 3;
    } else {
      AddBodyElement(list, start, int(cursor - start) + 1);
      start = cursor = cursor + 2;
    }
  }
  AddBodyElement(list, start, int(cursor - start));
  return 1;
}

void FreeBody(BodyElement** list) {
  while (*list != nullptr) {
    BodyElement* next = (*list)->Next;
    free(*list);
    *list = next;
  }
}

const char* NeedIndicator(const char* text) { return strchrnul(text, '$'); }

std::string_view RenderToken(const char* token, const EventRecord* event, TokenBuffer* buffer) {
  char format = token[1];
  FieldValue value = Field(token[2], event, format == 'S');
  if (format == 'S') {
    if (value.kind != FieldValue::Text || !value.textPresent) return kNull;
    return value.text;
  }
  // A text field has no number to write in the other formats.
  if (value.kind != FieldValue::Number) return {};
  return RenderNumber(format, value.number, buffer);
}

void RenderBody(const BodyElement* list, const EventRecord* event, TemplateWrite write,
                void* context) {
  TokenBuffer buffer;
  for (const BodyElement* e = list; e != nullptr; e = e->Next) {
    if (e->Length == 3 && e->Text[0] == '$' && IsTemplateFormatLetter(e->Text[1])) {
      std::string_view piece = RenderToken(e->Text, event, &buffer);
      if (!piece.empty()) write(context, piece, TemplatePiece::Token);
    } else {
      write(context, std::string_view(e->Text, size_t(e->Length)), TemplatePiece::Literal);
    }
  }
}

void RenderTemplate(const char* text, const EventRecord* event, TemplateWrite write,
                    void* context) {
  TokenBuffer buffer;
  RenderTemplate(text, event, write, context, &buffer);
}

void RenderTemplate(const char* text, const EventRecord* event, TemplateWrite write,
                    void* context, TokenBuffer* buffer) {
  const char* p = text;
  while (*p != '\0') {
    const char* end = NeedIndicator(p);
    if (end != p) write(context, std::string_view(p, size_t(end - p)), TemplatePiece::Literal);
    p = end;
    if (*p != '$') break;
    if (p[1] == '\0' || p[2] == '\0') break;  // no room for a token: nothing beyond the NUL
    if (IsTemplateFormatLetter(p[1])) {
      std::string_view piece = RenderToken(p, event, buffer);
      if (!piece.empty()) write(context, piece, TemplatePiece::Token);
    }
    p += 3;
  }
}
