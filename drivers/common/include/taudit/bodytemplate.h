// Message templates: texts in which "$" + format letter + field letter stands
// for a field of the event, written in that format.
//
// Two ways of using a template: compiled once at Init into a list of
// BodyElements (the SMTP body, the SNMP trap text), or rendered directly from
// its text (the SMTP subject, log-schema texts and the built-in templates of
// the file and syslog drivers). Both render tokens through RenderToken and
// differ only in how they treat a "$" that does not begin a token.
//
// Every format is written by this code, never through strftime or the
// process locale: dates, times and day and month names read the same whatever
// locale another part of the process has set. D and T use the local time of
// the process's time zone (TZ); R is UTC; r is local standard time.
//
// Rendering keeps all working data with the call, so any number of threads
// may render the same compiled list or text at once.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <string_view>
#include <type_traits>

#include "taudit/eventrecord.h"

struct BodyElement {
  const char* Text;  // first character of the piece, inside the template text
  int Length;        // at least 1
  BodyElement* Next;
};

// Whether a rendered piece was copied from the template or is the output of
// a token (which may carry any text an event source chose).
enum class TemplatePiece { Literal, Token };

// The caller's output step; it receives one literal run or one token's
// output at a time, never an empty piece.
using TemplateWrite = void (*)(void* context, std::string_view piece, TemplatePiece kind);

bool IsTemplateFormatLetter(char c);

// Appends {text, length} at the tail of *list. Length 0 appends nothing and
// returns 1; 0 when the element cannot be allocated.
int AddBodyElement(BodyElement** list, const char* text, int length);
// Appends the elements of text to *list. Always 1; an element that cannot be
// allocated is missing from the list. "$" + format letter as the last two
// characters is kept as literal text (there is no field letter to read).
int CompileBody(const char* text, BodyElement** list);
// Frees every element and empties the list (the text is the owner's).
void FreeBody(BodyElement** list);
// The first "$" of text, or its terminating NUL.
const char* NeedIndicator(const char* text);

// Room for the longest output that RenderToken builds itself (texts are
// given as views into the event).
struct TokenBuffer {
  char text[48];
  // The last local-time conversion made through this buffer, and the
  // time-zone rules (as the last tzset left them) it was made under: $DC and
  // $TC of one record convert the same time once, and a caller that keeps
  // its buffer from record to record converts each second once.
  bool localCached = false;
  int64_t localWhen = 0;
  long localZone = 0;
  int localDaylight = 0;
  const char* localNames[2] = {nullptr, nullptr};
  struct tm localTime;
};

// The output of one token (three characters: "$", format, field) for one
// event. The view points into the event, into buffer, or at a constant.
std::string_view RenderToken(const char* token, const EventRecord* event, TokenBuffer* buffer);

// A number in one of the number formats (B b N n X I i D T R r): what a
// token writes for a number field. The mail driver's Date header is the r
// form of the current time. Empty for any other format letter.
std::string_view RenderNumber(char format, uint32_t value, TokenBuffer* buffer);
// "Jan" .. "Dec" for month 0 .. 11 (our own names, as in the R and r forms).
const char* TemplateMonthName(int month);

void RenderBody(const BodyElement* list, const EventRecord* event, TemplateWrite write,
                void* context);
// Direct rendering: every "$" consumes itself and the two characters after
// it; a "$" among the last two characters ends the text.
void RenderTemplate(const char* text, const EventRecord* event, TemplateWrite write,
                    void* context);
// The same with the caller's buffer, which one thread at a time may keep
// across records.
void RenderTemplate(const char* text, const EventRecord* event, TemplateWrite write,
                    void* context, TokenBuffer* buffer);

// The same with any callable taking (std::string_view, TemplatePiece).
template <class Write>
void RenderBody(const BodyElement* list, const EventRecord* event, Write&& write) {
  RenderBody(list, event,
             [](void* c, std::string_view piece, TemplatePiece kind) {
               (*static_cast<std::remove_reference_t<Write>*>(c))(piece, kind);
             },
             &write);
}
template <class Write>
void RenderTemplate(const char* text, const EventRecord* event, Write&& write,
                    TokenBuffer* buffer = nullptr) {
  auto call = [](void* c, std::string_view piece, TemplatePiece kind) {
    (*static_cast<std::remove_reference_t<Write>*>(c))(piece, kind);
  };
  if (buffer == nullptr) RenderTemplate(text, event, call, &write);
  else RenderTemplate(text, event, call, &write, buffer);
}
