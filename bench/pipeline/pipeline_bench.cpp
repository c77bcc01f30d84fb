// Pushes events through the in-process pipeline (event cache, incoming queue,
// storage thread, logging channel, notification queue, notification thread,
// back to the cache) with testdriver.so as a logging channel that does
// nothing, and prints the events per second and the cache's peak memory.
//
//   bench_pipeline [events] [producers] [monitors]   (defaults 1000000, 4, 0)
//
// With monitors, that many monitors of distinct event IDs (one of them the
// events' own) are held by clients of at most the per-connection bound each,
// and the notification step counts every event for them, as the server's
// does: the rate should stay that of a run without monitors.
//
// The cache has its default sizes (10000 / 40000 / 80000 blocks); producers
// take blocks in wait mode, as a client in wait mode does.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "driverhost.h"
#include "eventcache.h"
#include "monitors.h"
#include "pipeline.h"
#include "servercore.h"
#include "taudit/osl.h"

namespace {

std::atomic<uint64_t> Dispatched{0};

void CountDispatch(EventRecord* r) {
  CountMonitoredEvent(r);
  Dispatched.fetch_add(1, std::memory_order_relaxed);
}

// Clients (records with only their monitor entries) that hold `monitors`
// monitors of distinct IDs, 0x000B0001 among them.
std::vector<ConnectionRecord*> HoldMonitors(uint32_t monitors) {
  std::vector<ConnectionRecord*> clients;
  for (uint32_t added = 0; added < monitors;) {
    auto* c = static_cast<ConnectionRecord*>(calloc(1, sizeof(ConnectionRecord)));
    if (c == nullptr) break;
    clients.push_back(c);
    uint32_t start = added;
    while (added < monitors && added - start < MonitorsPerConnection())
      if (!AddMonitor(c, 0x000B0001 + added++)) return clients;
  }
  return clients;
}

void Produce(uint64_t count, unsigned producer) {
  static const char component[] = "Bench\\Producer";
  char text1[32];
  for (uint64_t i = 0; i < count; ++i) {
    EventRecord* r = AllocEventRecord(1);
    if (r == nullptr) return;
    memset(&r->Header, 0, sizeof r->Header);
    int length = snprintf(text1, sizeof text1, "%u:%llu", producer, static_cast<unsigned long long>(i));
    r->Header.Flags = EVF_TEXT1;
    r->Header.ComponentLength = sizeof component;
    r->Header.Text1Length = uint32_t(length + 1);
    r->Header.EventID = 0x000B0001;
    r->Header.Severity = 7;
    memcpy(r->Payload, component, sizeof component);
    memcpy(r->Payload + sizeof component, text1, size_t(length) + 1);
    EventPlaceParts(r, sizeof component + uint32_t(length) + 1, nullptr);
    r->ServerTimestamp = uint32_t(time(nullptr));
    r->SourceIP = 0x7F000001;
    if (!QueueIncomingEvent(r)) {
      FreeEventRecord(r);
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t events = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1000000;
  unsigned producers = argc > 2 ? unsigned(atoi(argv[2])) : 4;
  uint32_t monitors = argc > 3 ? uint32_t(strtoul(argv[3], nullptr, 10)) : 0;
  if (events == 0 || producers == 0) {
    fprintf(stderr, "usage: %s [events] [producers] [monitors]\n", argv[0]);
    return 2;
  }
  const char* libDir = getenv("TAUDIT_LIB_DIR");
  OSLCopyText(DriverDir, libDir ? libDir : TAUDIT_BENCH_LIB_DIR);

  EventCacheSettings settings;  // the server's defaults
  if (!StartServerCore(settings, 0)) {
    fprintf(stderr, "cannot create the event cache\n");
    return 1;
  }
  LoggingChannel = LoadChannelDriver("Bench\\Nothing", "testdriver", "", nullptr, nullptr);
  if (LoggingChannel == nullptr) {
    fprintf(stderr, "cannot load testdriver.so from %s\n", DriverDir);
    return 1;
  }
  AppendChannel(LoggingChannel);
  if (!CreateMonitorLock()) {
    fprintf(stderr, "cannot create the monitor lock\n");
    return 1;
  }
  std::vector<ConnectionRecord*> watchers = HoldMonitors(monitors);
  SetNotificationDispatch(CountDispatch);
  StartPipelineThreads();

  std::atomic<bool> sampling{true};
  uint32_t peakAllocated = 0, peakInUse = 0;
  std::thread sampler([&] {
    while (sampling.load()) {
      peakAllocated = std::max(peakAllocated, EventCache.Allocated.load());
      peakInUse = std::max(peakInUse, EventCache.InUse.load());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (unsigned p = 0; p < producers; ++p)
    threads.emplace_back(Produce, events / producers + (p < events % producers ? 1 : 0), p);
  for (std::thread& t : threads) t.join();
  while (Dispatched.load() < events) std::this_thread::sleep_for(std::chrono::microseconds(100));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sampling = false;
  sampler.join();

  uint32_t handovers = NotificationHandovers.load();
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  printf("events:              %llu (%u producers)\n", static_cast<unsigned long long>(events), producers);
  printf("time:                %.3f s\n", seconds);
  printf("events per second:   %.0f\n", double(events) / seconds);
  printf("events per batch:    %.1f (%u hand-overs)\n", handovers ? double(events) / handovers : 0.0,
         handovers);
  printf("peak blocks in use:  %u\n", peakInUse);
  printf("peak cache memory:   %u blocks, %llu KB (%u-byte records; %llu KB with this build's %zu-byte blocks)\n",
         peakAllocated, static_cast<unsigned long long>(uint64_t(peakAllocated) * EVENT_RECORD_BYTES / 1024),
         EVENT_RECORD_BYTES, static_cast<unsigned long long>(uint64_t(peakAllocated) * sizeof(EventRecord) / 1024),
         sizeof(EventRecord));
  printf("process peak RSS:    %ld KB\n", usage.ru_maxrss);
  printf("monitors:            %u held by %zu clients\n", MonitorEntryCount.load(), watchers.size());
  int left = StopServerCore();
  for (ConnectionRecord* c : watchers) {
    RemoveAllMonitors(c);
    free(c);
  }
  FreeMonitors();
  return left == 0 ? 0 : 1;
}
