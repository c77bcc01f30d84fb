#include "logwriter.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

bool LogWriter::Ready() {
  if (started_) return !unbuffered_;
  started_ = true;
  for (Buffer& b : buffers_) {
    b.bytes = static_cast<char*>(malloc(kBufferBytes));
    if (b.bytes == nullptr) {
      unbuffered_ = true;
      return false;
    }
    free_[freeCount_++] = &b;
  }
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (...) {
    unbuffered_ = true;
    return false;
  }
  return true;
}

void LogWriter::Write(int fd, const char* bytes, size_t length, size_t wholeUpTo, uint64_t wholeRecord) {
  if (dropping_) return;
  size_t done = 0;
  while (done < length) {
    ssize_t n = write(fd, bytes + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A cut record, or the start of one that an earlier write left, would
      // join the next record written: the file goes back to its last whole one.
      if (fileEnd_ + int64_t(done) > wholeEnd_ && ftruncate(fd, off_t(wholeEnd_)) == 0) fileEnd_ = wholeEnd_;
      else fileEnd_ += int64_t(done);
      dropping_ = true;
      failed_.store(true);
      return;
    }
    done += size_t(n);
  }
  if (wholeUpTo != 0) {
    wholeEnd_ = fileEnd_ + int64_t(wholeUpTo);
    persisted_.store(wholeRecord);
  }
  fileEnd_ += int64_t(length);
}

void LogWriter::Run() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    toWriter_.wait(hold, [this] { return queueCount_ > 0 || stop_; });
    if (queueCount_ == 0) return;
    Buffer* b = queue_[queueHead_];
    queueHead_ = (queueHead_ + 1) % kBuffers;
    --queueCount_;
    writing_ = true;
    int fd = fd_;
    hold.unlock();
    Write(fd, b->bytes, b->used, b->wholeUpTo, b->wholeRecord);
    b->used = b->wholeUpTo = 0;
    hold.lock();
    writing_ = false;
    free_[freeCount_++] = b;
    toAppender_.notify_all();
  }
}

void LogWriter::Hand() {
  Buffer* b = current_;
  current_ = nullptr;
  if (b == nullptr || b->used == 0) {
    if (b != nullptr) {
      std::lock_guard<std::mutex> hold(lock_);
      free_[freeCount_++] = b;
    }
    return;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    queue_[(queueHead_ + queueCount_) % kBuffers] = b;
    ++queueCount_;
  }
  toWriter_.notify_one();
}

// A full buffer waits for the next bytes, so that a record that ends it
// marks it (EndRecord) before it is written: it goes to the thread here,
// and a free buffer (waited for, when the thread has them all) becomes the
// current one.
void LogWriter::TakeRoom() {
  if (current_ != nullptr && current_->used == kBufferBytes) Hand();
  if (current_ == nullptr) {
    std::unique_lock<std::mutex> hold(lock_);
    toAppender_.wait(hold, [this] { return freeCount_ > 0; });
    current_ = free_[--freeCount_];
  }
}

void LogWriter::Append(const char* bytes, size_t length) {
  if (fd_ < 0 || length == 0) return;
  if (!Ready()) return Write(fd_, bytes, length, 0, 0);
  while (length > 0) {
    TakeRoom();
    size_t room = kBufferBytes - current_->used;
    size_t n = length < room ? length : room;
    memcpy(current_->bytes + current_->used, bytes, n);
    current_->used += n;
    bytes += n;
    length -= n;
  }
}

char* LogWriter::Window(size_t want) {
  if (fd_ < 0 || want > kBufferBytes || !Ready()) return nullptr;
  TakeRoom();
  if (kBufferBytes - current_->used < want) return nullptr;
  return current_->bytes + current_->used;
}

uint64_t LogWriter::EndRecord() {
  ++records_;
  if (unbuffered_ || !started_) {
    if (!dropping_) {
      wholeEnd_ = fileEnd_;
      persisted_.store(records_);
    }
  } else if (current_ != nullptr) {
    current_->wholeUpTo = current_->used;
    current_->wholeRecord = records_;
  }
  return records_;
}

// The buffers already handed over go first; the current one is then written
// by the caller itself, which spares the writer's wake-up (and the wait for
// it) on every synchronous record while the writer has nothing queued.
void LogWriter::Drain() {
  if (!started_ || unbuffered_) return;
  {
    std::unique_lock<std::mutex> hold(lock_);
    toAppender_.wait(hold, [this] { return queueCount_ == 0 && !writing_; });
  }
  if (current_ != nullptr && current_->used != 0 && fd_ >= 0) {
    Write(fd_, current_->bytes, current_->used, current_->wholeUpTo, current_->wholeRecord);
    current_->used = current_->wholeUpTo = 0;
  }
  // Nothing failed: every record ended so far is in the file, those that
  // wrote no bytes too.
  if (!dropping_ && fd_ >= 0) persisted_.store(records_);
}

bool LogWriter::TakeFailure() {
  // Set before the writer takes lock_ to hand the buffer back, so Drain sees it.
  if (!(failed_.load(std::memory_order_relaxed) && failed_.exchange(false))) return false;
  // Between records: once the writer is idle, what waits is dropped and the
  // next record starts where the file's last whole record ends.
  {
    std::unique_lock<std::mutex> hold(lock_);
    toAppender_.wait(hold, [this] { return queueCount_ == 0 && !writing_; });
    dropping_ = false;
  }
  if (current_ != nullptr) current_->used = current_->wholeUpTo = 0;
  return true;
}

void LogWriter::SetFile(int fd) {
  Drain();
  int old = fd_;
  struct stat st;
  int64_t size = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? int64_t(st.st_size) : 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    fd_ = fd;
    fileEnd_ = wholeEnd_ = size;
  }
  if (old >= 0) close(old);
}

void LogWriter::Stop() {
  SetFile(-1);
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    toWriter_.notify_one();
    thread_.join();
    stop_ = false;
  }
  for (Buffer& b : buffers_) {
    free(b.bytes);
    b.bytes = nullptr;
  }
  freeCount_ = queueCount_ = 0;
  current_ = nullptr;
  started_ = unbuffered_ = dropping_ = false;
}
