// The file channel driver chvfile: appends every event it is given to the
// current log of its channel's directory, translated through the log schema
// of the channel's language (or a built-in template) or raw as one
// comma-separated line; rolls the log past its max size into a dated name;
// its monitor thread deletes rolled logs past their max age and flushes.
//
// The code is a static library (chvfile_core) so that the unit tests can
// drive it with an injected clock; chvfile.so adds only the three exported
// entry points.
//
// Locks: DriverObjectsLock (the frame) before a channel's own lock. A
// channel's lock serialises its records, rolls and flushes: ProcessEvent
// holds it for a whole record (a roll included), the monitor while it
// flushes that channel's log.
#pragma once

#include <stdint.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "taudit/bodytemplate.h"
#include "taudit/driverabi.h"
#include "logwriter.h"
#include "taudit/logschema.h"

constexpr size_t FILE_PATH_BYTES = 4096;
// The data text is written in slices of this many bytes, whose Base64 fills
// FILE_DATA_TEXT_BYTES exactly, so a record carries data of any size whole.
constexpr size_t FILE_DATA_SLICE_BYTES = 3072;
constexpr size_t FILE_DATA_TEXT_BYTES = FILE_DATA_SLICE_BYTES / 3 * 4 + 1;
constexpr int FILE_MAX_ROLL_COUNT = 46655;  // "zzz"
constexpr const char* FILE_DEFAULT_TEMPLATE =
    "$DC $TC,$SO,$NI,$NL,$NG,$SB,$NH,$SU,$NV,$SY,$N1,$N2,$N3,$SS,$ST,$SF\n";

struct FileClockText {
  bool valid;
  uint32_t when;
  long zone;  // the time-zone rules it was converted under
  int daylight;
  const char* names[2];
  uint8_t length;
  char text[32];
};

// The storage thread's records whose synchronous drains wait for one drain
// at the end of their run. The server gives the logging channel the records
// of a run linked through Next (NULL on the run's last record), keeps them
// until that last record is stored and posts the acknowledgements of its
// synchronous ones only then; a synchronous record still waiting for its
// acknowledgement (AckSignal set) with a record after it therefore needs no
// drain of its own: the run's last record drains for all of them (one write
// instead of one per record). A record the channel took counts as stored, so
// when a later record of the run reports a failure (which drops from the
// file everything after its last whole record), the records of the run that
// the failure took out are written again, in order, before the failing
// record when the server gives it again; each is in the file once.
struct FileGroup {
  bool open;                   // a run is waiting for its drain
  bool rewrite;                // a record failed: records[from..] go again with it
  std::thread::id owner;       // the thread that gives it (the storage thread)
  size_t from;                 // the first record the failure took out of the file
  std::vector<const EventRecord*> records;  // the run's records given, from its first waiting one
  std::vector<uint64_t> ends;  // the log's number of each (LogWriter::EndRecord)
};

struct FileChannel {
  // The current log (opened for appending) and its buffers, written out by
  // the writer's own thread; guarded by lock.
  LogWriter log;
  char directory[FILE_PATH_BYTES];  // fixed after Init
  uint32_t size;                    // bytes in the current log; guarded by lock
  uint32_t maxSize;                 // fixed after Init
  uint32_t maxAge;                  // fixed after Init
  uint32_t rollDate;                // "%y%m%d" of the last roll as a number; guarded by lock
  int32_t rollCount;                // number of that day's last roll; guarded by lock
  char path[FILE_PATH_BYTES];       // directory + "/log"; fixed after Init
  char dataText[FILE_DATA_TEXT_BYTES];  // Base64 of one data slice; guarded by lock
  char language[3];                 // fixed after Init
  LogSchema* schema;                // shared per language; read-only after Init
  int translate;                    // 1 translated records, 0 raw; fixed after Init
  bool movedAway;  // the stream's file has been rolled, no new log yet; guarded by lock
  // The built-in template's date and time ("MM/DD/YY HH:MM:SS") of the last
  // client time it wrote, kept while the time and the process's time-zone
  // rules stay the same: events of one second share one conversion.
  // Guarded by lock.
  FileClockText clock;
  // The schema line (or NULL) of the last event ID written: a channel's
  // events mostly repeat a few IDs, and the schema is fixed after Init.
  // Guarded by lock.
  struct {
    bool valid;
    uint32_t id;
    const char* text;
  } lastSchema;
  FileGroup group;  // guarded by lock
  // The schema texts' token buffer, kept from record to record so that the
  // local-time conversion of one second is made once. Guarded by lock.
  TokenBuffer tokens;
  std::mutex lock;
};

// Library-wide values. The two intervals are lowered by channel
// configurations at Init (main thread) and read by the monitor.
extern char LogDir[FILE_PATH_BYTES];
extern uint32_t LogMaxSize;
extern uint32_t LogMaxAge;
extern std::atomic<uint32_t> LogfileMonitorInterval;
extern std::atomic<uint32_t> LogFileFlushInterval;
extern std::atomic<int> LogfileMonitorRunning;

// The clock of rolls and expiry; tests replace it (it is never exported).
extern time_t (*FileClock)();
// Puts the library-wide values back to their defaults (tests only).
void FileResetLibraryValues();

int FileInit(DriverInitBlock* block);
int FileProcessEvent(const EventRecord* event, FileChannel* channel);
int FileShutdown(FileChannel* channel);

// Reads the channel object's attributes into the channel (defaults set by
// the caller) and creates its directory; 0 when no value list can be made or
// the directory is too long for the names of its logs.
int FileReadConfiguration(DXBContextRec* directory, FileChannel* channel, const char* channelDN);
// Applies one TAuditConfiguration value to the channel and the library.
void FileApplyConfiguration(FileChannel* channel, const char* value);

// Creates every missing directory along path (mode 0760); backslash
// separators become "/" in path.
void FileMakeLogPath(char* path);
// The three base-36 characters of roll number count, and a NUL.
void GetDateExt(int count, char out[4]);
// Sets the channel's roll date and count from the rolled logs of today.
void FileFindRollCount(FileChannel* channel);
// Opens (creating with mode 0600) the channel's current log; 0 on failure.
int FileOpenLog(FileChannel* channel);
// Moves the current log to the next free dated name and opens a new one.
// Never renames onto an existing file. 0 when the log could not be moved
// (the channel keeps appending to it) or no new log could be opened (the
// channel keeps appending to the moved file); the next record tries again.
// Caller holds the channel's lock.
int RollLog(FileChannel* channel);
// True for names of the form this driver gives rolled logs: l + six digits
// + "." + three characters of 0-9 and a-z.
bool FileIsRolledLogName(const char* name);
// One expiry pass over every channel (holds DriverObjectsLock).
void FileExpireLogs();
// Flushes every channel's log (DriverObjectsLock, then each channel's lock).
void FileFlushLogs();
void* LogfileMonitor(void*);
