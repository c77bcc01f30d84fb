// A file channel's life: Init, the records of ProcessEvent, Shutdown.
#include <emmintrin.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string_view>
#include <thread>

#include "chvfile.h"
#include "taudit/bodytemplate.h"
#include "taudit/driveralloc.h"
#include "taudit/driverframe.h"
#include "taudit/osl.h"
#include "taudit/scrambled.h"

char LogDir[FILE_PATH_BYTES] = "/etc/logfiles";
uint32_t LogMaxSize = 1048576;
uint32_t LogMaxAge = 86400;
std::atomic<uint32_t> LogfileMonitorInterval{86400};
std::atomic<uint32_t> LogFileFlushInterval{300};
std::atomic<int> LogfileMonitorRunning{0};

namespace {

time_t SystemClock() { return time(nullptr); }

// Writes one record into the log's buffers. The pieces are gathered in a
// stage of kStageBytes and appended in one go per record (or per
// stage-full): a record has some thirty pieces. The stage is the room at the
// end of the log's current buffer when there is that much (the record is
// formatted in place), else a buffer of the call. The caller holds the
// channel's lock.
struct RecordWriter {
  static constexpr size_t kStageBytes = 4096;
  FileChannel* channel;
  uint64_t written = 0;
  size_t staged = 0;
  char* stage;
  bool inPlace;
  char own[kStageBytes];

  explicit RecordWriter(FileChannel* c) : channel(c) { Open(); }

  void Open() {
    char* window = channel->log.Window(kStageBytes);
    inPlace = window != nullptr;
    stage = inPlace ? window : own;
  }
  // Hands what is gathered to the stream (at the record's end).
  void Finish() {
    if (inPlace) channel->log.Commit(staged);
    else channel->log.Append(own, staged);
    staged = 0;
  }
  // The same in the middle of a record, with a new stage for the rest.
  void Flush() {
    Finish();
    Open();
  }
  void Bytes(const char* text, size_t length) {
    if (length == 0) return;
    written += length;
    if (staged + length > kStageBytes) {
      if (length > kStageBytes) {
        Finish();
        channel->log.Append(text, length);
        return Open();
      }
      Flush();
    }
    memcpy(stage + staged, text, length);
    staged += length;
  }
  void Bytes(std::string_view text) { Bytes(text.data(), text.size()); }
  // An event's text: CR and LF become blanks, so that no text can end a
  // record early or forge one.
  void EventText(std::string_view text) { Copy(text.data(), text.size(), false); }
  // A text part of the event: up to its first NUL, never beyond its length
  // word (which counts the NUL the placing of the parts put at its end).
  void Text(const char* text, uint32_t length) {
    if (text != nullptr) Copy(text, length, true);
  }
  // Copies text[0, n) as EventText does, ending early at a NUL when
  // stopAtNul. Sixteen and then eight bytes at a time straight into the
  // stage: one pass
  // finds the end, blanks CR and LF and copies, and no byte at or beyond
  // text + n is read.
  void Copy(const char* text, size_t n, bool stopAtNul) {
    if (staged + n > kStageBytes) {
      Flush();
      if (n > kStageBytes) return CopyLarge(text, n, stopAtNul);
    }
    char* out = stage + staged;
    size_t i = 0;
    const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n'), blank = _mm_set1_epi8(' ');
    for (; i + 16 <= n; i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
      __m128i breaks = _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf));
      int nul = stopAtNul ? _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) : 0;
      if (_mm_movemask_epi8(breaks) != 0) v = _mm_or_si128(_mm_andnot_si128(breaks, v), _mm_and_si128(breaks, blank));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
      if (nul != 0) return Advance(i + size_t(__builtin_ctz(unsigned(nul))));
    }
    for (; i + 8 <= n; i += 8) {
      uint64_t word;
      memcpy(&word, text + i, 8);
      uint64_t breaks = ZeroBytes(word ^ Spread('\r')) | ZeroBytes(word ^ Spread('\n'));
      uint64_t blank = (breaks >> 7) * 0xFF;  // 0xFF in each CR or LF byte
      word = (word & ~blank) | (blank & Spread(' '));
      memcpy(out + i, &word, 8);
      if (uint64_t nul = stopAtNul ? ZeroBytes(word) : 0) {
        i += size_t(__builtin_ctzll(nul)) / 8;
        return Advance(i);
      }
    }
    for (; i < n; ++i) {
      char c = text[i];
      if (c == '\0' && stopAtNul) break;
      out[i] = c == '\r' || c == '\n' ? ' ' : c;
    }
    Advance(i);
  }
  // More than a stage-full: found with the library's searches, appended
  // in runs between the line ends.
  void CopyLarge(const char* text, size_t n, bool stopAtNul) {
    const char* p = text;
    const char* end = p + (stopAtNul ? strnlen(text, n) : n);
    while (p < end) {
      const char* cr = static_cast<const char*>(memchr(p, '\r', size_t(end - p)));
      const char* lf = static_cast<const char*>(memchr(p, '\n', size_t((cr ? cr : end) - p)));
      const char* stop = lf ? lf : cr ? cr : end;
      Bytes(p, size_t(stop - p));
      if (stop == end) break;
      Bytes(" ", 1);
      p = stop + 1;
    }
  }
  void Advance(size_t n) {
    staged += n;
    written += n;
  }
  // The byte b in each of the eight bytes of a word.
  static constexpr uint64_t Spread(char b) { return uint64_t(uint8_t(b)) * 0x0101010101010101ull; }
  // 0x80 in each byte of v that is zero, 0 in every other (exact: no carry
  // crosses a byte).
  static uint64_t ZeroBytes(uint64_t v) {
    constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    return ~(((v & low7) + low7) | v | low7);
  }
  // A number in decimal, written straight into the stage (most are one
  // digit: severities, groupings, types).
  void Number(uint32_t v) {
    if (staged + 10 > kStageBytes) Flush();
    char* out = stage + staged;
    if (v < 10) {
      *out = char('0' + v);
      return Advance(1);
    }
    size_t n = 2;
    for (uint32_t bound = 100; n < 10 && v >= bound; bound *= 10) ++n;
    for (size_t i = n; i-- > 0; v /= 10) out[i] = char('0' + v % 10);
    Advance(n);
  }
  void Comma() { Bytes(",", 1); }
};

// The record's parts were written by a reception thread on another core:
// asking for their first kilobyte at once overlaps the cache misses that
// the copying would otherwise take one after the other.
void PrefetchParts(const EventRecord* e) {
  uint64_t bytes = EventInlinePartBytes(e->Header);
  if (bytes > 1024) bytes = 1024;
  if (bytes > EVENT_PAYLOAD_BYTES) bytes = EVENT_PAYLOAD_BYTES;
  for (uint64_t at = 0; at < bytes; at += 64) __builtin_prefetch(e->Payload + at);
}

// The twenty fields of the raw record and CR LF.
void WriteRaw(RecordWriter& w, const EventRecord* e) {
  PrefetchParts(e);
  const EventHeader& h = e->Header;
  w.Number(e->SourceIP), w.Comma();
  w.Number(h.ClientTimestamp), w.Comma();
  w.Number(e->ServerTimestamp), w.Comma();
  w.Text(e->Component, h.ComponentLength), w.Comma();
  w.Number(h.EventID), w.Comma();
  w.Number(h.Severity), w.Comma();
  w.Number(h.Grouping), w.Comma();
  w.Text(e->Originator, h.OriginatorLength), w.Comma();
  w.Number(h.OriginatorType), w.Comma();
  w.Text(e->Target, h.TargetLength), w.Comma();
  w.Number(h.TargetType), w.Comma();
  w.Text(e->SubTarget, h.SubTargetLength), w.Comma();
  w.Text(e->Text1, h.Text1Length), w.Comma();
  w.Text(e->Text2, h.Text2Length), w.Comma();
  w.Text(e->Text3, h.Text3Length), w.Comma();
  w.Number(h.Value1), w.Comma();
  w.Number(h.Value2), w.Comma();
  w.Number(h.Value3), w.Comma();
  bool hasData = h.DataSize != 0 && e->Data != nullptr;
  w.Number(hasData ? h.MIMEType : 0), w.Comma();
  if (hasData) {
    FileChannel* c = w.channel;
    for (uint32_t at = 0; at < h.DataSize; at += FILE_DATA_SLICE_BYTES) {
      uint32_t slice = h.DataSize - at < FILE_DATA_SLICE_BYTES ? h.DataSize - at
                                                                : uint32_t(FILE_DATA_SLICE_BYTES);
      int n = B64Encode(e->Data + at, c->dataText, int(slice));
      w.Bytes(c->dataText, size_t(n));
    }
  }
  w.Bytes("\r\n", 2);
}

// A "$S" token: the text, or "(null)" for an absent part.
void TextToken(RecordWriter& w, const char* text, uint32_t length) {
  if (text == nullptr) w.Bytes("(null)", 6);
  else w.Text(text, length);
}

// The built-in template, FILE_DEFAULT_TEMPLATE, field by field: the bytes
// that RenderTemplate makes of that text (the records tests compare the two
// for a table of events), without reading the template and calling through
// one piece at a time. Most events of a channel without schema lines take
// this road, so it is the storage thread's usual record.
// "$DC $TC" of a client time, from the channel's last conversion when the
// time and the zone rules (as the last tzset left them) are the same.
std::string_view ClockText(FileClockText& k, uint32_t when) {
  if (k.valid && k.when == when && k.zone == timezone && k.daylight == daylight && k.names[0] == tzname[0] &&
      k.names[1] == tzname[1])
    return std::string_view(k.text, k.length);
  TokenBuffer buffer;
  std::string_view date = RenderNumber('D', when, &buffer);
  size_t n = date.size();
  memcpy(k.text, date.data(), n);
  k.text[n++] = ' ';
  std::string_view clock = RenderNumber('T', when, &buffer);
  memcpy(k.text + n, clock.data(), clock.size());
  n += clock.size();
  k.length = uint8_t(n);
  k.when = when;
  k.zone = timezone;
  k.daylight = daylight;
  k.names[0] = tzname[0];
  k.names[1] = tzname[1];
  k.valid = true;
  return std::string_view(k.text, n);
}

void WriteBuiltInRecord(RecordWriter& w, const EventRecord* e) {
  const EventHeader& h = e->Header;
  w.Bytes(ClockText(w.channel->clock, h.ClientTimestamp));
  w.Comma();
  TextToken(w, e->Component, h.ComponentLength), w.Comma();
  w.Number(h.EventID), w.Comma();
  w.Number(h.Severity), w.Comma();
  w.Number(h.Grouping), w.Comma();
  TextToken(w, e->Originator, h.OriginatorLength), w.Comma();
  w.Number(h.OriginatorType), w.Comma();
  TextToken(w, e->Target, h.TargetLength), w.Comma();
  w.Number(h.TargetType), w.Comma();
  TextToken(w, e->SubTarget, h.SubTargetLength), w.Comma();
  w.Number(h.Value1), w.Comma();
  w.Number(h.Value2), w.Comma();
  w.Number(h.Value3), w.Comma();
  TextToken(w, e->Text1, h.Text1Length), w.Comma();
  TextToken(w, e->Text2, h.Text2Length), w.Comma();
  TextToken(w, e->Text3, h.Text3Length);
  w.Bytes("\n", 1);
}

void WriteTranslated(RecordWriter& w, const EventRecord* e) {
  PrefetchParts(e);
  auto& last = w.channel->lastSchema;
  if (!last.valid || last.id != e->Header.EventID) {
    last.text = TAuditFindEventSchema(w.channel->schema, e->Header.EventID);
    last.id = e->Header.EventID;
    last.valid = true;
  }
  const char* text = last.text;
  if (text != nullptr && *text == '\0') return;
  if (text == nullptr) return WriteBuiltInRecord(w, e);
  RenderTemplate(
      text, e,
      [&](std::string_view piece, TemplatePiece kind) {
        if (kind == TemplatePiece::Token) w.EventText(piece);
        else w.Bytes(piece);
      },
      &w.channel->tokens);
}

void ReleaseChannel(FileChannel* c) {
  {
    std::lock_guard<std::mutex> hold(c->lock);
    c->log.Stop();
  }
  TAuditReleaseLanguageSchema(c->schema);
  c->schema = nullptr;
  DriverDelete(c);
}

}  // namespace

time_t (*FileClock)() = SystemClock;

void FileResetLibraryValues() {
  LogMaxSize = 1048576;
  LogMaxAge = 86400;
  LogfileMonitorInterval.store(86400);
  LogFileFlushInterval.store(300);
}

void FileApplyConfiguration(FileChannel* c, const char* value) {
  static constexpr char kFlush[] = "FlushInterval=";
  if (strcasecmp(value, "translate") == 0) {
    c->translate = 1;
  } else if (strcasecmp(value, "raw") == 0) {
    c->translate = 0;
  } else if (strncasecmp(value, kFlush, sizeof kFlush - 1) == 0) {
    uint32_t n = OSLStrToU32(value + sizeof kFlush - 1, 10);
    uint32_t below = LogFileFlushInterval.load() - 1;
    uint32_t flush = n < below ? n : below;
    LogFileFlushInterval.store(flush == 0 ? 0xFFFFFFFFu : flush);
  }
}

int FileInit(DriverInitBlock* block) {
  FileChannel* c = DriverBeginInit<FileChannel>(block);
  if (c == nullptr) return 0;

  OSLCopyText(c->directory, LogDir);
  c->maxSize = LogMaxSize;
  c->maxAge = LogMaxAge;
  c->translate = 1;
  OSLCopyText(c->language, "EN");
  if (!DriverReadChannelConfiguration(block, c, FileReadConfiguration)) return 0;

  FileFindRollCount(c);
  int length = snprintf(c->path, sizeof c->path, "%s/log", c->directory);
  if (length < 0 || size_t(length) >= sizeof c->path || !FileOpenLog(c)) {
    DriverSetError(block, "fopen() failed");
    return 0;
  }
  if (c->translate) {
    c->schema = TAuditAcquireLanguageSchema(block->Directory, block->ApplicationDNs, c->language);
    if (c->schema == nullptr) {
      DriverSetError(block, "Could not allocate memory for Log Schema");
      return 0;
    }
  }
  return DriverFinishInit(block, c, &LogfileMonitorRunning, LogfileMonitor, "LogfileMonitor");
}

namespace {

// Formats one record into the log's buffers; its number in the log.
uint64_t AppendRecord(FileChannel* c, const EventRecord* event) {
  RecordWriter w(c);
  if (c->translate) WriteTranslated(w, event);
  else WriteRaw(w, event);
  w.Finish();
  uint64_t size = c->size + w.written;
  c->size = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(size);
  return c->log.EndRecord();
}

// A record of the run reported a failure: the records of the run that are
// in the file are a prefix of them (a failure drops everything after the
// last whole record); the rest go again with the failing record.
int FailGroup(FileChannel* c) {
  FileGroup& g = c->group;
  uint64_t persisted = c->log.Persisted();
  size_t inFile = 0;
  while (inFile + 1 < g.records.size() && g.ends[inFile] <= persisted) ++inFile;
  g.from = inFile;
  g.rewrite = true;
  return 0;
}

// The failing record of the run is given again: the records before it that
// the failure took out of the file go first, in their order.
void RewriteGroup(FileChannel* c) {
  FileGroup& g = c->group;
  g.rewrite = false;
  for (size_t i = g.from; i + 1 < g.records.size(); ++i) g.ends[i] = AppendRecord(c, g.records[i]);
}

}  // namespace

int FileProcessEvent(const EventRecord* event, FileChannel* c) {
  DriverSetTGid();
  if (event == nullptr || c == nullptr) return 0;
  std::lock_guard<std::mutex> hold(c->lock);
  FileGroup& g = c->group;
  const bool synchronous = (event->Header.Flags & EVF_SYNCHRONOUS) != 0;
  const bool owner = g.open && g.owner == std::this_thread::get_id();
  if (owner && g.rewrite && (g.records.empty() || g.records.back() != event)) {
    // Not the failing record again (the server gave up on it): the run ends.
    g.open = g.rewrite = false;
  }
  const bool again = g.open && owner && g.rewrite;
  // An acknowledged event must be in the file, not in the log's buffers: a
  // synchronous record drains, unless its run's last record will.
  const bool waits = synchronous && event->AckSignal != nullptr && event->Next != nullptr && (!g.open || owner);
  if (waits && !g.open) {
    g.open = true;
    g.rewrite = false;
    g.owner = std::this_thread::get_id();
    g.records.clear();
    g.ends.clear();
  }
  const bool inGroup = g.open && g.owner == std::this_thread::get_id();
  const bool closes = inGroup && event->Next == nullptr;
  if (inGroup && !again) {
    g.records.push_back(event);
    g.ends.push_back(0);
  }
  if (!c->log.HasFile()) return inGroup ? FailGroup(c) : 0;
  if (again) RewriteGroup(c);
  uint64_t number = AppendRecord(c, event);
  if (inGroup) g.ends.back() = number;
  if ((synchronous && !waits) || closes) c->log.Drain();
  // A failed write is reported by the next record after it (the record
  // that filled the buffer, a synchronous one, or the first after a flush).
  // While a run waits, its own records take the failure: another thread's
  // record leaves it for them.
  bool failed = g.open && !inGroup ? c->log.Failed() : c->log.TakeFailure();
  if (c->size > c->maxSize) RollLog(c);
  if (inGroup) {
    if (failed) return FailGroup(c);
    if (closes) g.open = false;
  }
  return failed ? 0 : 1;
}

int FileShutdown(FileChannel* c) {
  DriverSetTGid();
  if (c != nullptr) {
    DriverUnregister(c);
    ReleaseChannel(c);
  }
  return DriverFinishShutdown();
}
