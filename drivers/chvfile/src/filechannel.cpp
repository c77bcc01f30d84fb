// A file channel's life: Init, the records of ProcessEvent, Shutdown.
#include <string.h>
#include <strings.h>

#include <string_view>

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

// Writes one record piece by piece straight into the log's stream; the
// caller holds the channel's lock, so the unlocked stream calls are safe.
struct RecordWriter {
  FileChannel* channel;
  uint64_t written = 0;
  bool failed = false;

  void Bytes(const char* text, size_t length) {
    if (length == 0) return;
    if (fwrite_unlocked(text, 1, length, channel->log) != length) failed = true;
    written += length;
  }
  void Bytes(std::string_view text) { Bytes(text.data(), text.size()); }
  // An event's text: CR and LF become blanks, so that no text can end a
  // record early or forge one.
  void EventText(std::string_view text) {
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' || text[i] == '\n') {
        Bytes(text.data() + start, i - start);
        Bytes(" ", 1);
        start = i + 1;
      }
    }
    Bytes(text.data() + start, text.size() - start);
  }
  void Text(const char* text) {
    if (text != nullptr) EventText(text);
  }
  void Number(uint32_t v) {
    char digits[10];
    int n = 0;
    do {
      digits[sizeof digits - 1 - n++] = char('0' + v % 10);
      v /= 10;
    } while (v != 0);
    Bytes(digits + sizeof digits - n, size_t(n));
  }
  void Comma() { Bytes(",", 1); }
};

// The twenty fields of the raw record and CR LF.
void WriteRaw(RecordWriter& w, const EventRecord* e) {
  const EventHeader& h = e->Header;
  w.Number(e->SourceIP), w.Comma();
  w.Number(h.ClientTimestamp), w.Comma();
  w.Number(e->ServerTimestamp), w.Comma();
  w.Text(e->Component), w.Comma();
  w.Number(h.EventID), w.Comma();
  w.Number(h.Severity), w.Comma();
  w.Number(h.Grouping), w.Comma();
  w.Text(e->Originator), w.Comma();
  w.Number(h.OriginatorType), w.Comma();
  w.Text(e->Target), w.Comma();
  w.Number(h.TargetType), w.Comma();
  w.Text(e->SubTarget), w.Comma();
  w.Text(e->Text1), w.Comma();
  w.Text(e->Text2), w.Comma();
  w.Text(e->Text3), w.Comma();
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

void WriteTranslated(RecordWriter& w, const EventRecord* e) {
  const char* text = TAuditFindEventSchema(w.channel->schema, e->Header.EventID);
  if (text != nullptr && *text == '\0') return;
  RenderTemplate(text != nullptr ? text : FILE_DEFAULT_TEMPLATE, e,
                 [&](std::string_view piece, TemplatePiece kind) {
                   if (kind == TemplatePiece::Token) w.EventText(piece);
                   else w.Bytes(piece);
                 });
}

void ReleaseChannel(FileChannel* c) {
  {
    std::lock_guard<std::mutex> hold(c->lock);
    if (c->log != nullptr) fclose(c->log);
    c->log = nullptr;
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
  DriverSetTGid();
  FileChannel* c = DriverNew<FileChannel>();
  if (c == nullptr) {
    DriverSetError(block, DRIVER_ERROR_NO_MEMORY);
    return 0;
  }
  block->DriverHandle = c;

  OSLCopyText(c->directory, LogDir);
  c->maxSize = LogMaxSize;
  c->maxAge = LogMaxAge;
  c->translate = 1;
  OSLCopyText(c->language, "EN");
  char channelDN[DRIVER_CHANNEL_DN_BYTES];
  OSLCopyText(channelDN, std::string_view(block->ChannelDN, strnlen(block->ChannelDN, sizeof channelDN)));
  if (!FileReadConfiguration(block->Directory, c, channelDN)) {
    DriverSetError(block, DRIVER_ERROR_NO_CONFIGURATION);
    return 0;
  }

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
  if (!DriverRegister(c)) {
    DriverSetError(block, DRIVER_ERROR_NO_MEMORY);
    return 0;
  }
  DriverStartRunning(&LogfileMonitorRunning, LogfileMonitor, "LogfileMonitor");
  return 1;
}

int FileProcessEvent(const EventRecord* event, FileChannel* c) {
  DriverSetTGid();
  if (event == nullptr || c == nullptr) return 0;
  std::lock_guard<std::mutex> hold(c->lock);
  if (c->log == nullptr) return 0;
  RecordWriter w{c};
  if (c->translate) WriteTranslated(w, event);
  else WriteRaw(w, event);
  // An acknowledged event must be in the file, not in the stream's buffer.
  if (!w.failed && (event->Header.Flags & EVF_SYNCHRONOUS) && fflush_unlocked(c->log) != 0)
    w.failed = true;
  if (w.failed) clearerr_unlocked(c->log);
  uint64_t size = c->size + w.written;
  c->size = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(size);
  if (c->size > c->maxSize) RollLog(c);
  return w.failed ? 0 : 1;
}

int FileShutdown(FileChannel* c) {
  DriverSetTGid();
  if (c != nullptr) {
    DriverUnregister(c);
    ReleaseChannel(c);
  }
  return DriverFinishShutdown();
}
