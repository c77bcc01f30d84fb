// A mutex for the short critical sections that every event passes through
// many threads at once (the event cache): a thread that finds it taken spins
// for a moment before it sleeps, because the holder lets go within a few
// hundred instructions, and a sleep and wake-up cost system calls on both
// sides, far more than the wait. Lockable, so std::lock_guard,
// std::unique_lock and std::condition_variable_any work with it.
#pragma once

#include <pthread.h>

class AdaptiveMutex {
 public:
  AdaptiveMutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  ~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  void lock() { pthread_mutex_lock(&mutex_); }
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};
