// testdriver.so: a channel driver that records every call and fails, blocks
// or refuses its Init when told so (see testdriver.h for its arguments).
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "taudit/driverabi.h"
#include "taudit/osl.h"

extern "C" {
TAUDIT_EXPORT int TGid = 0;
}

namespace {

struct TestChannel {
  std::string Channel;
  std::string LogPath;
  std::string BlockPath;
  uint32_t BlockID = 0;  // 0: block= holds every event
  unsigned DelayMs = 0;
  std::mutex Lock;      // guards FailLeft and Calls
  long FailLeft = 0;    // -1: always
  long SucceedLeft = 0;  // calls that succeed before FailLeft applies
  int Calls = 0;
};

std::atomic<uint64_t> Seq{0};
std::mutex LastLogLock;
std::string LastLogPath;  // guarded by LastLogLock

std::string Encode(const char* text) {
  if (text == nullptr) return "-";
  std::string out;
  if (*text == '\0') return "%00";  // an empty text is never confused with a missing one
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p > ' ' && *p <= '~' && *p != '%' && *p != '=') {
      out += char(*p);
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", *p);
      out += hex;
    }
  }
  if (out == "-") out = "%2D";
  return out;
}

std::string Hex(const uint8_t* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

std::string Common(const char* op, const std::string& channel, const void* handle) {
  char head[160];
  snprintf(head, sizeof head, "%s seq=%llu pid=%ld thread=%ld channel=", op,
           static_cast<unsigned long long>(Seq.fetch_add(1) + 1), long(getpid()),
           long(syscall(SYS_gettid)));
  char h[40];
  snprintf(h, sizeof h, " handle=%lx", reinterpret_cast<unsigned long>(handle));
  return head + channel + h;
}

void Append(const std::string& path, std::string line) {
  if (path.empty()) return;
  line += '\n';
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t written = write(fd, line.data(), line.size());
  (void)written;
  close(fd);
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void SleepMs(unsigned ms) {
  struct timespec t = {time_t(ms / 1000), long(ms % 1000) * 1000000L};
  nanosleep(&t, nullptr);
}

struct Settings {
  std::string LogPath, BlockPath, InitBlockPath, InitFail;
  bool HasInitFail = false, NoHandle = false, HasMaxData = false;
  long Fail = 0;
  long FailAfter = 0;
  unsigned DelayMs = 0;
  uint32_t BlockID = 0;
  uint32_t MaxData = 0;
};

Settings Parse(const char* arguments) {
  Settings s;
  std::string text = arguments;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && text[at] == ' ') ++at;
    if (at >= text.size()) break;
    if (text.compare(at, 9, "initfail=") == 0) {
      s.HasInitFail = true;
      s.InitFail = text.substr(at + 9);
      break;
    }
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(at, end - at);
    at = end;
    size_t eq = word.find('=');
    std::string key = word.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
    if (key == "log") s.LogPath = value;
    else if (key == "block") s.BlockPath = value;
    else if (key == "blockid") s.BlockID = OSLStrToU32(value, 0);
    else if (key == "initblock") s.InitBlockPath = value;
    else if (key == "delay") s.DelayMs = OSLStrToU32(value, 10);
    else if (key == "fail") s.Fail = value == "always" ? -1 : long(OSLStrToU32(value, 10));
    else if (key == "failafter") s.FailAfter = long(OSLStrToU32(value, 10));
    else if (key == "maxdata") s.HasMaxData = true, s.MaxData = OSLStrToU32(value, 10);
    else if (key == "nohandle") s.NoHandle = true;
  }
  return s;
}

}  // namespace

extern "C" TAUDIT_EXPORT int TESTDRIVERInit(DriverInitBlock* block) {
  TGid = 1;
  block->Arguments[sizeof block->Arguments - 1] = '\0';
  block->ChannelDN[sizeof block->ChannelDN - 1] = '\0';
  Settings s = Parse(block->Arguments);
  std::string channel = Encode(block->ChannelDN);
  while (!s.InitBlockPath.empty() && Exists(s.InitBlockPath)) SleepMs(5);
  if (!s.LogPath.empty()) {
    std::lock_guard<std::mutex> hold(LastLogLock);
    LastLogPath = s.LogPath;
  }
  TestChannel* instance = nullptr;
  if (!(s.HasInitFail && s.NoHandle)) {
    instance = new TestChannel;
    instance->Channel = channel;
    instance->LogPath = s.LogPath;
    instance->BlockPath = s.BlockPath;
    instance->BlockID = s.BlockID;
    instance->DelayMs = s.DelayMs;
    instance->FailLeft = s.Fail;
    instance->SucceedLeft = s.FailAfter;
    block->DriverHandle = instance;
  }
  if (s.HasMaxData) {
    block->Capabilities = DRIVER_CAP_MAX_DATA_SIZE;
    block->MaxDataSize = s.MaxData;
  }
  int result = 1;
  if (s.HasInitFail) {
    OSLCopyText(block->ErrorText, s.InitFail);
    result = 0;
  }
  Append(s.LogPath, Common("INIT", channel, instance) + " result=" + std::to_string(result) +
                        " args=" + Encode(block->Arguments) +
                        " error=" + Encode(result ? nullptr : block->ErrorText));
  return result;
}

extern "C" TAUDIT_EXPORT int TESTDRIVERProcessEvent(EventRecord* event, void* handle) {
  TGid = 1;
  auto* c = static_cast<TestChannel*>(handle);
  if (c == nullptr) return 0;
  if (!c->BlockPath.empty() && (c->BlockID == 0 || event->Header.EventID == c->BlockID) &&
      Exists(c->BlockPath)) {
    // Tells a test that this event is in the driver's hands and held there.
    if (!c->LogPath.empty()) Append(c->LogPath, Common("WAIT", c->Channel, c));
    while (Exists(c->BlockPath)) SleepMs(5);
  }
  if (c->DelayMs) SleepMs(c->DelayMs);
  int call, result;
  {
    std::lock_guard<std::mutex> hold(c->Lock);
    call = ++c->Calls;
    result = 1;
    if (c->SucceedLeft > 0) {
      --c->SucceedLeft;
    } else if (c->FailLeft < 0) {
      result = 0;
    } else if (c->FailLeft > 0) {
      --c->FailLeft;
      result = 0;
    }
  }
  if (!c->LogPath.empty()) {
    std::string line = Common("EVENT", c->Channel, c) + " call=" + std::to_string(call) +
                       " result=" + std::to_string(result) +
                       " datasize=" + std::to_string(event->Header.DataSize) +
                       " filter=" + Encode(event->FilterName) + " record=" +
                       Hex(reinterpret_cast<const uint8_t*>(event), 5144) + " data=" +
                       (event->Data ? Hex(event->Data, event->Header.DataSize) : "-");
    Append(c->LogPath, line);
  }
  return result;
}

extern "C" TAUDIT_EXPORT int TESTDRIVERShutdown(void* handle) {
  TGid = 1;
  auto* c = static_cast<TestChannel*>(handle);
  std::string path;
  if (c) {
    path = c->LogPath;
  } else {
    std::lock_guard<std::mutex> hold(LastLogLock);
    path = LastLogPath;
  }
  Append(path, Common("SHUTDOWN", c ? c->Channel : "-", c));
  delete c;
  return 1;
}
