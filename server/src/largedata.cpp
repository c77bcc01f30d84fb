// The LargeData budget (see largedata.h).
#include "largedata.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "serverstate.h"

namespace {

uint64_t PhysicalMemory() {
  long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
  return pages > 0 && size > 0 ? uint64_t(pages) * uint64_t(size) : 0;
}

uint64_t ReadBudget() {
  uint64_t physical = PhysicalMemory();
  uint64_t budget = uint64_t(512) << 20;
  const char* setting = getenv("TAUDIT_LARGE_DATA_BUDGET");
  if (setting && *setting) {
    uint64_t asked = strtoull(setting, nullptr, 10);
    if (asked > 0) return physical && asked > physical ? physical : asked;
  }
  if (physical && budget > physical / 4) budget = physical / 4;
  return budget;
}

std::mutex BudgetLock;                 // guards Held, Waiting and Buffers
std::condition_variable BudgetFreed;
uint64_t Held = 0;
int Waiting = 0;
std::unordered_map<uint8_t*, size_t> Buffers;  // the buffers taken, with their sizes

// The buffer for bytes already counted in Held; on failure they are given back.
uint8_t* Allocate(size_t bytes) {
  uint8_t* data = static_cast<uint8_t*>(malloc(bytes ? bytes : 1));
  std::lock_guard<std::mutex> hold(BudgetLock);
  if (data) {
    try {
      Buffers.emplace(data, bytes);
      return data;
    } catch (...) {
      free(data);
    }
  }
  Held -= bytes;
  if (Waiting) BudgetFreed.notify_all();
  return nullptr;
}

}  // namespace

uint64_t LargeDataBudget() {
  static const uint64_t budget = ReadBudget();
  return budget;
}

uint8_t* TryTakeLargeData(size_t bytes) {
  {
    std::lock_guard<std::mutex> hold(BudgetLock);
    if (Held + bytes > LargeDataBudget()) return nullptr;
    Held += bytes;
  }
  return Allocate(bytes);
}

uint8_t* TakeLargeData(size_t bytes) {
  if (bytes > LargeDataBudget()) return nullptr;
  {
    std::unique_lock<std::mutex> hold(BudgetLock);
    ++Waiting;
    // Wakes now and then to see the shutdown, which frees nothing itself.
    while (Held + bytes > LargeDataBudget() && !ShutdownFlag)
      BudgetFreed.wait_for(hold, std::chrono::milliseconds(100));
    --Waiting;
    if (ShutdownFlag) return nullptr;
    Held += bytes;
  }
  return Allocate(bytes);
}

void FreeLargeData(uint8_t* data) {
  if (!data) return;
  {
    std::lock_guard<std::mutex> hold(BudgetLock);
    auto taken = Buffers.find(data);
    if (taken != Buffers.end()) {
      Held -= taken->second;
      Buffers.erase(taken);
      if (Waiting) BudgetFreed.notify_all();
    }
  }
  free(data);
}

uint64_t LargeDataHeld() {
  std::lock_guard<std::mutex> hold(BudgetLock);
  return Held;
}
