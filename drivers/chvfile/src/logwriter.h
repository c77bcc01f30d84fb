// The buffered output of a file channel's current log.
//
// Records are appended to a buffer in memory; a full buffer goes to a
// thread of the channel's own that writes it to the file, so the thread that
// formats records (the server's storage thread) never waits for the file
// system. What the file receives is exactly what a plain buffered stream
// would write, in the same order: nothing reaches it per record, a buffer
// reaches it when it fills, and Drain (a synchronous event, the monitor's
// flush, a roll, the channel's end) writes out everything appended so far
// and waits until it is in the file.
//
// The file holds only whole records: the caller marks each record's end
// (EndRecord). When a write fails, even part-way, the file is cut back to the
// end of its last whole record, and everything appended from then on is
// dropped until the caller, at a record boundary, takes the failure
// (TakeFailure); the record that reports it is then retried by the server and
// written once, on a line of its own. Records dropped that way were never
// acknowledged: an acknowledged record was drained, and a failure while
// draining is reported by that record itself.
//
// Records are numbered as they end (EndRecord returns the number), and the
// writer knows the number of the last record wholly in the file
// (Persisted): everything up to it is in the file, and after a failure
// everything after it was cut or dropped, so a caller that let several
// records wait for one drain can tell which of them need writing again.
//
// Not thread-safe on its own: the channel's lock serialises every call (the
// writer thread takes only the writer's internal lock). When the thread or
// the buffers cannot be had, appends are written at once, unbuffered.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

class LogWriter {
 public:
  // A megabyte in all: some milliseconds of a flood, so that a writer
  // thread the system is slow to run does not hold the records back.
  static constexpr size_t kBufferBytes = 64 * 1024;
  static constexpr int kBuffers = 16;

  LogWriter() = default;
  ~LogWriter() { Stop(); }
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Takes over `fd` (closing the file it had, after draining it); -1 closes.
  void SetFile(int fd);
  bool HasFile() const { return fd_ >= 0; }
  int File() const { return fd_; }

  // Appends bytes; a buffer that fills goes to the writer thread (when the
  // next bytes need room).
  void Append(const char* bytes, size_t length);
  // Room for `want` bytes at the end of the current buffer, for a caller
  // that formats in place and then appends them with Commit (sparing a
  // copy): NULL when the writer is unbuffered, has no file, or the current
  // buffer has less room left (Append then). Nothing else may be appended
  // between the two calls.
  char* Window(size_t want);
  // The first `length` bytes of the last Window are appended.
  void Commit(size_t length) { current_->used += length; }
  // What was appended so far ends a record; returns the record's number
  // (1 for the writer's first).
  uint64_t EndRecord();
  // Everything appended is in the file (or its write failed) on return.
  void Drain();
  // True when a write failed since the last call (and clears that); what was
  // appended since the failure is dropped then. Called between records.
  bool TakeFailure();
  // True when a write failed and TakeFailure has not taken it yet.
  bool Failed() const { return failed_.load(); }
  // The number of the last record wholly in the file; with the writer idle
  // (after Drain or TakeFailure) every record up to it is in the file and,
  // after a failure, none after it.
  uint64_t Persisted() const { return persisted_.load(); }
  // Drains, ends the thread, closes the file.
  void Stop();

 private:
  struct Buffer {
    char* bytes = nullptr;
    size_t used = 0;
    size_t wholeUpTo = 0;  // bytes up to the end of the last record that ends in it; 0: none
    uint64_t wholeRecord = 0;  // that record's number
  };
  bool Ready();  // the thread and buffers exist (started on first use)
  void Hand();   // the current buffer to the thread; caller does not hold lock_
  void TakeRoom();  // a current buffer with room (after handing over a full one)
  // Writes bytes that continue the file, `wholeUpTo` of them ending a
  // record; on a failure cuts the file back and drops until TakeFailure. Only
  // one thread writes at a time (the writer thread, or the appender while
  // the writer is idle), so the offsets below need no lock.
  // `wholeRecord` is the number of the record that ends at `wholeUpTo`.
  void Write(int fd, const char* bytes, size_t length, size_t wholeUpTo, uint64_t wholeRecord);
  void Run();

  int fd_ = -1;
  int64_t fileEnd_ = 0;     // the file's size as written through this writer
  int64_t wholeEnd_ = 0;    // the end of its last whole record
  uint64_t records_ = 0;    // records ended so far
  bool started_ = false;
  bool unbuffered_ = false;  // no thread or no buffers: write at once
  Buffer* current_ = nullptr;

  std::mutex lock_;                // guards everything below
  std::condition_variable toWriter_;   // a buffer was queued, or stop
  std::condition_variable toAppender_;  // a buffer was written
  Buffer buffers_[kBuffers];
  Buffer* free_[kBuffers] = {};
  int freeCount_ = 0;
  Buffer* queue_[kBuffers] = {};  // full buffers, oldest first
  int queueHead_ = 0, queueCount_ = 0;
  bool writing_ = false;
  bool stop_ = false;
  bool dropping_ = false;  // a write failed: appended bytes are dropped until TakeFailure
  std::thread thread_;
  std::atomic<bool> failed_{false};  // a write failed; read without the lock
  std::atomic<uint64_t> persisted_{0};  // the last record wholly in the file; written by the one writing
};
