// bench_chvfile [events]: the cost of the storage path through chvfile
// alone. Channels are set up directly (no directory), write into a scratch
// directory with the default max size of 1 MiB (so rolls are included), and
// ProcessEvent is timed for raw records, translated records through a
// log-schema line, and translated records through the built-in template;
// then once more with two threads on one channel, as the storage and
// notification threads call it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "benchevent.h"
#include "chvfile.h"
#include "taudit/driveralloc.h"
#include "taudit/driverframe.h"
#include "taudit/eventrecord.h"
#include "taudit/osl.h"

namespace {

FileChannel* MakeChannel(const std::string& dir, bool translate, LogSchema* schema) {
  FileChannel* c = DriverNew<FileChannel>();
  OSLCopyText(c->directory, dir);
  mkdir(dir.c_str(), 0700);
  if (snprintf(c->path, sizeof c->path, "%s/log", c->directory) >= int(sizeof c->path)) exit(1);
  c->maxSize = LogMaxSize;
  c->maxAge = LogMaxAge;
  c->translate = translate;
  c->schema = schema;
  if (!FileOpenLog(c)) {
    perror("open log");
    exit(1);
  }
  return c;
}

double Run(FileChannel* c, const EventRecord* e, long events, int threads) {
  auto start = std::chrono::steady_clock::now();
  std::thread workers[2];
  for (int t = 0; t < threads; ++t)
    workers[t] = std::thread([&] {
      for (long i = 0; i < events / threads; ++i)
        if (FileProcessEvent(e, c) != 1) abort();
    });
  for (int t = 0; t < threads; ++t) workers[t].join();
  std::lock_guard<std::mutex> hold(c->lock);
  c->log.Drain();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return double(events) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  long events = argc > 1 ? atol(argv[1]) : 500000;
  char tmpl[] = "/tmp/bench_chvfile.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string root = tmpl;

  LogSchema* schema = TAuditCreateLogSchema();
  char line[] = "b0013,1,2,3,4,5,6,7,8,9,10,11,$DC $TC $SB changed $ST of $SU: $SS ($NI)\\n";
  TAuditParseSchemaLine(schema, line);
  LogSchema* empty = TAuditCreateLogSchema();
  TAuditVerifySchema(empty);

  BenchEvent event;
  struct Case {
    const char* name;
    bool translate;
    LogSchema* schema;
    int threads;
  } cases[] = {{"raw", false, nullptr, 1},
               {"translated (schema line)", true, schema, 1},
               {"translated (built-in template)", true, empty, 1},
               {"raw, two threads", false, nullptr, 2},
               {"translated (schema line), two threads", true, schema, 2}};
  printf("chvfile ProcessEvent, %ld events per case, max size %u bytes (rolls included)\n", events,
         LogMaxSize);
  int n = 0;
  for (const Case& c : cases) {
    FileChannel* channel = MakeChannel(root + "/" + std::to_string(n++), c.translate, c.schema);
    Run(channel, &event.record, events / 10, c.threads);  // warm-up
    double rate = Run(channel, &event.record, events, c.threads);
    printf("  %-40s %10.0f events/s  %6.2f us/event\n", c.name, rate, 1e6 / rate);
    channel->log.Stop();
    DriverDelete(channel);
  }
  TAuditDestroyLogSchema(schema);
  TAuditDestroyLogSchema(empty);
  std::system(("rm -rf '" + root + "'").c_str());
  return 0;
}
