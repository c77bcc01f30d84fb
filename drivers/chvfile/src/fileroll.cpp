// Log files of a file channel: the directory, the current log, dated rolled
// names, the roll, the start-up search for the day's roll count, and the
// monitor's expiry and flush.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "chvfile.h"
#include "taudit/driverframe.h"
#include "taudit/osl.h"
#include "taudit/osldir.h"

namespace {

constexpr mode_t kDirectoryMode = 0760;
constexpr mode_t kLogMode = 0600;

// The local date of t as "%y%m%d" (7 bytes with the NUL) and its number.
uint32_t LocalDate(time_t t, char text[7]) {
  tm local;
  if (localtime_r(&t, &local) == nullptr) memset(&local, 0, sizeof local);
  unsigned parts[3] = {unsigned(local.tm_year) % 100, unsigned(local.tm_mon + 1) % 100,
                       unsigned(local.tm_mday) % 100};
  for (int i = 0; i < 3; ++i) {
    text[2 * i] = char('0' + parts[i] / 10);
    text[2 * i + 1] = char('0' + parts[i] % 10);
  }
  text[6] = '\0';
  return OSLStrToU32(text, 10);
}

// dir + "/l" + date + "." + ext; false when it does not fit.
bool RolledName(const FileChannel* c, const char* date, int count, char* out, size_t bytes) {
  char ext[4];
  GetDateExt(count, ext);
  int n = snprintf(out, bytes, "%s/l%s.%s", c->directory, date, ext);
  return n > 0 && size_t(n) < bytes;
}

bool Exists(const char* path) {
  struct stat status;
  return stat(path, &status) == 0;
}

// rename that fails with EEXIST instead of replacing the target.
int RenameNoReplace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: a hard link is just as exclusive.
  if (link(from, to) != 0) return -1;
  unlink(from);
  return 0;
}

}  // namespace

void FileMakeLogPath(char* path) {
  struct stat status;
  char* separator = strchr(path, '/');
  if (separator == nullptr) separator = strchr(path, '\\');
  while (separator != nullptr) {
    *separator = '\0';
    if (stat(path, &status) != 0) mkdir(path, kDirectoryMode);
    *separator = '/';
    char* next = strchr(separator + 1, '/');
    separator = next ? next : strchr(separator + 1, '\\');
  }
  if (stat(path, &status) != 0) mkdir(path, kDirectoryMode);
}

void GetDateExt(int count, char out[4]) {
  constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  unsigned v = count < 0 ? 0u : unsigned(count);
  out[0] = kDigits[v / 1296 % 36];
  out[1] = kDigits[v / 36 % 36];
  out[2] = kDigits[v % 36];
  out[3] = '\0';
}

void FileFindRollCount(FileChannel* c) {
  char date[7];
  uint32_t number = LocalDate(FileClock(), date);
  char name[FILE_PATH_BYTES];
  if (!RolledName(c, date, 0, name, sizeof name) || !Exists(name)) return;
  c->rollDate = number;
  for (int n = 1; n <= FILE_MAX_ROLL_COUNT; ++n) {
    if (!RolledName(c, date, n, name, sizeof name) || !Exists(name)) {
      c->rollCount = n - 1;
      return;
    }
  }
}

int FileOpenLog(FileChannel* c) {
  int fd = open(c->path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, kLogMode);
  if (fd < 0) return 0;
  struct stat status;
  c->size = fstat(fd, &status) == 0 && status.st_size < 0xFFFFFFFF ? uint32_t(status.st_size)
                                                                    : 0xFFFFFFFFu;
  c->log.SetFile(fd);  // what the previous log still buffered goes to it first
  return 1;
}

int RollLog(FileChannel* c) {
  c->log.Drain();
  if (!c->movedAway) {
    char date[7];
    uint32_t number = LocalDate(FileClock(), date);
    int count = number == c->rollDate ? c->rollCount + 1 : 0;
    char name[FILE_PATH_BYTES];
    for (;; ++count) {
      // Past "zzz", or a name that does not fit: keep appending to this log.
      if (count > FILE_MAX_ROLL_COUNT || !RolledName(c, date, count, name, sizeof name)) return 0;
      if (RenameNoReplace(c->path, name) == 0) break;
      if (errno != EEXIST) return 0;
    }
    c->rollDate = number;
    c->rollCount = count;
    c->movedAway = true;
  }
  // Until a new log opens, records go on into the moved file.
  if (!FileOpenLog(c)) return 0;
  c->movedAway = false;
  return 1;
}

bool FileIsRolledLogName(const char* name) {
  if (strlen(name) != 11 || name[0] != 'l' || name[7] != '.') return false;
  for (int i = 1; i < 7; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  for (int i = 8; i < 11; ++i) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

namespace {

void ExpireChannel(const FileChannel* c, time_t now) {
  char directory[FILE_PATH_BYTES];
  OSLCopyText(directory, c->directory);
  size_t length = strlen(directory);
  if (length > 1 && directory[length - 1] == '/') directory[length - 1] = '\0';
  OSLDir* dir = OSLOpenDir(directory);
  if (dir == nullptr) return;
  while (LogExiting.load() == 0 && OSLReadDir(dir) != nullptr) {
    if (!FileIsRolledLogName(dir->name)) continue;
    char path[FILE_PATH_BYTES];
    int n = snprintf(path, sizeof path, "%s/%s", directory, dir->name);
    if (n < 0 || size_t(n) >= sizeof path) continue;
    struct stat status;
    if (lstat(path, &status) != 0 || !S_ISREG(status.st_mode)) continue;
    if (int64_t(now) - int64_t(status.st_mtime) > int64_t(c->maxAge)) unlink(path);
  }
  OSLCloseDir(dir);
}

}  // namespace

void FileExpireLogs() {
  time_t now = FileClock();
  DriverForEachObject([&](void* instance) {
    ExpireChannel(static_cast<const FileChannel*>(instance), now);
    return LogExiting.load() == 0;
  });
}

void FileFlushLogs() {
  DriverForEachObject([](void* instance) {
    FileChannel* c = static_cast<FileChannel*>(instance);
    std::lock_guard<std::mutex> hold(c->lock);
    c->log.Drain();
    return true;
  });
}

namespace {

// Seconds between expiry passes, read afresh at every step so that a channel
// that lowers it takes effect at once. An interval of 0 (a max age of 1
// second) still pauses between passes.
uint32_t ExpiryInterval() {
  uint32_t interval = LogfileMonitorInterval.load();
  return interval == 0 ? 1 : interval;
}

}  // namespace

void* LogfileMonitor(void*) {
  while (LogExiting.load() == 0) {
    FileExpireLogs();
    bool exiting = false;
    for (uint32_t j = 0; j < ExpiryInterval() && !exiting; ++j) {
      uint32_t flush = LogFileFlushInterval.load();
      if (flush == 0 || j % flush == 0) FileFlushLogs();
      exiting = !DriverMonitorSleepSecond();
    }
  }
  DriverMonitorEnded();
  return nullptr;
}
