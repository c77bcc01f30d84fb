// bench_chvfile_sync [connections] [events per connection] [rate]: the road
// of a synchronous event inside tessald, without the network: each
// "connection" thread takes a block from the event cache, queues it on the
// incoming queue, waits for its acknowledgement as a connection does
// (WaitSemaphoreBriefly), and sends the next; the storage thread stores it
// through a chvfile channel (raw records, in a scratch directory) that writes
// the log file, then acknowledges it. Rate 0 (the default) sends each event as
// soon as the last one is acknowledged; a rate spreads that many events per
// second over the connections. Prints events/s and the latency percentiles
// (from the event's due time to its acknowledgement), and the write(2)
// calls and the process's CPU time per event.
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "benchevent.h"
#include "chvfile.h"
#include "driverhost.h"
#include "eventcache.h"
#include "pipeline.h"
#include "servercore.h"
#include "taudit/driveralloc.h"
#include "taudit/osl.h"

namespace {

double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

int Store(EventRecord* e, void* handle) { return FileProcessEvent(e, static_cast<FileChannel*>(handle)); }

// The syscall count of this process so far (write(2) calls), from
// /proc/self/io; -1 when it cannot be read.
long long Writes() {
  FILE* f = fopen("/proc/self/io", "r");
  if (f == nullptr) return -1;
  char line[128];
  long long writes = -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "syscw: %lld", &writes) == 1) break;
  fclose(f);
  return writes;
}

// The storage benchmarks' typical event, made synchronous, into a block of
// the cache and on to the incoming queue; then the wait for its
// acknowledgement.
bool Send(sem_t* ack) {
  static const BenchEvent typical;
  const EventHeader& h = typical.record.Header;
  uint32_t payload = h.ComponentLength + h.OriginatorLength + h.TargetLength + h.Text1Length + h.Text2Length;
  EventRecord* r = AllocEventRecord(1);
  if (r == nullptr) return false;
  r->Header = h;
  r->Header.Flags |= EVF_SYNCHRONOUS;
  memcpy(r->Payload, typical.record.Payload, payload);
  EventPlaceParts(r, payload, nullptr);
  r->ServerTimestamp = uint32_t(time(nullptr));
  r->SourceIP = typical.record.SourceIP;
  r->AckSignal = ack;
  if (!QueueIncomingEvent(r)) {
    FreeEventRecord(r);
    return false;
  }
  WaitSemaphoreBriefly(ack);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t connections = argc > 1 ? uint32_t(atoi(argv[1])) : 1;
  uint32_t events = argc > 2 ? uint32_t(atoi(argv[2])) : 100000;
  double rate = argc > 3 ? atof(argv[3]) : 0;
  if (connections == 0 || events == 0) {
    fprintf(stderr, "usage: %s [connections] [events per connection] [rate]\n", argv[0]);
    return 2;
  }
  char scratch[] = "/tmp/bench-chvfile-sync.XXXXXX";
  if (mkdtemp(scratch) == nullptr) return 1;
  FileChannel* c = DriverNew<FileChannel>();
  OSLCopyText(c->directory, scratch);
  snprintf(c->path, sizeof c->path, "%s/log", scratch);
  c->maxSize = 0xFFFFFFFFu;
  c->maxAge = LogMaxAge;
  c->translate = 0;
  if (!FileOpenLog(c)) return 1;

  EventCacheSettings settings;
  if (!StartServerCore(settings, 0)) return 1;
  static ChannelRecord channel{};
  OSLCopyText(channel.DN, "Bench\\File");
  channel.ProcessEventEntry = Store;
  channel.DriverHandle = c;
  channel.MaxDataSize = 3072;
  LoggingChannel = &channel;
  StartPipelineThreads();

  std::vector<std::vector<double>> latencies(connections);
  double interval = rate > 0 ? double(connections) / rate : 0;
  long long writesBefore = Writes();
  double cpuBefore = CPUSeconds();
  double start = Now() + 0.01;
  std::vector<std::thread> threads;
  for (uint32_t k = 0; k < connections; ++k)
    threads.emplace_back([&, k] {
      sem_t ack;
      sem_init(&ack, 0, 0);
      latencies[k].reserve(events);
      for (uint32_t n = 0; n < events; ++n) {
        double due = rate > 0 ? start + (double(n) + double(k) / connections) * interval : Now();
        double wait = due - Now();
        if (wait > 0) {
          timespec pause{time_t(wait), long((wait - double(time_t(wait))) * 1e9)};
          nanosleep(&pause, nullptr);
        }
        if (!Send(&ack)) break;
        latencies[k].push_back(Now() - due);
      }
      sem_destroy(&ack);
    });
  for (std::thread& t : threads) t.join();
  double seconds = Now() - start;
  long long writes = Writes() - writesBefore;
  double cpu = CPUSeconds() - cpuBefore;
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto at = [&](double p) { return all.empty() ? 0 : all[std::min(all.size() - 1, size_t(p / 100 * double(all.size())))]; };
  printf("connections %u  events %zu  %.0f events/s  latency ms p50 %.3f p99 %.3f p99.9 %.3f max %.3f  writes/event %.2f  CPU us/event %.1f\n",
         connections, all.size(), double(all.size()) / seconds, at(50) * 1e3, at(99) * 1e3, at(99.9) * 1e3,
         all.empty() ? 0 : all.back() * 1e3, all.empty() ? 0 : double(writes) / double(all.size()),
         all.empty() ? 0 : cpu / double(all.size()) * 1e6);
  int left = StopServerCore();
  LoggingChannel = nullptr;
  {
    std::lock_guard<std::mutex> hold(c->lock);
    c->log.Stop();
  }
  DriverDelete(c);
  std::filesystem::remove_all(scratch);
  return left == 0 && all.size() == size_t(connections) * events ? 0 : 1;
}
