// bench_chvjava [seconds]: the cost of chvjava's ProcessEvent into a class
// (com.example.Count of the driver's test classes) that reads three header
// words of each event: on one thread, on two threads at once (as the storage
// and notification threads call it), and on one thread with an attach and a
// detach around each call, as a driver that does not keep its threads
// attached would pay.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "benchstore.h"
#include "chvjava.h"
#include "dxb.h"
#include "taudit/osl.h"

namespace {

// Events per second of `calls` on a thread with a 1 MiB stack.
double OnThread(double seconds, const std::function<long(double)>& calls) {
  struct Run {
    const std::function<long(double)>* calls;
    double seconds, rate;
  } run{&calls, seconds, 0};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 1 << 20);
  pthread_t thread;
  pthread_create(
      &thread, &attributes,
      [](void* p) -> void* {
        Run* r = static_cast<Run*>(p);
        auto start = std::chrono::steady_clock::now();
        long n = (*r->calls)(r->seconds);
        r->rate = double(n) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return nullptr;
      },
      &run);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  return run.rate;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 2.0;
  setenv("TAUDIT_JAVA_CLASS_DIR", TAUDIT_BENCH_JAVA_CLASSES, 0);
  setenv("TAUDIT_DRIVER_SHUTDOWN_PAUSE_MS", "0", 0);
  BenchStore store("chvjava", "bench-secret");
  DXBContext admin = store.Admin();
  store.DefineChannelClass("TAuditJava", {{"TAuditJavaDriver", DXB_SYNTAX_TEXT}});
  BenchCheck(DXBCreateObject("\\T1\\ORG\\Java", "TAuditJava", nullptr, nullptr, store.Scratch()), "channel");
  store.Write("\\T1\\ORG\\Java", "TAuditJavaDriver", "com.example.Count");

  DriverInitBlock block;
  memset(&block, 0, sizeof block);
  OSLCopyText(block.ChannelDN, "\\T1\\ORG\\Java");
  block.Directory = admin;
  BenchCheck(JavaInit(&block) == 1, "JavaInit");
  JavaChannel* channel = static_cast<JavaChannel*>(block.DriverHandle);

  EventRecord record{};
  const char component[] = "Bench";
  memcpy(record.Payload, component, sizeof component);
  record.Header.ComponentLength = sizeof component;
  record.Header.EventID = 0xB0001;
  BenchCheck(EventPlaceParts(&record, sizeof component, nullptr) == 1, "event");

  auto calls = [&](double s) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(s);
    long n = 0;
    while (std::chrono::steady_clock::now() < end)
      for (int i = 0; i < 256; ++i, ++n) JavaProcessEvent(&record, channel);
    return n;
  };
  double one = OnThread(seconds, calls);
  double two[2];
  std::thread a([&] { two[0] = OnThread(seconds, calls); });
  std::thread b([&] { two[1] = OnThread(seconds, calls); });
  a.join();
  b.join();
  double perCall = OnThread(seconds, [&](double s) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(s);
    long n = 0;
    while (std::chrono::steady_clock::now() < end) {
      for (int i = 0; i < 64; ++i, ++n) {
        JNIEnv* env = nullptr;
        channel->vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr);
        JavaProcessEvent(&record, channel);
        channel->vm->DetachCurrentThread();
      }
    }
    return n;
  });
  printf("chvjava ProcessEvent into com.example.Count, %.1f s each:\n", seconds);
  printf("  one thread, attached once      %12.0f events/s  %8.3f us each\n", one, 1e6 / one);
  printf("  two threads at once            %12.0f events/s  (%.0f + %.0f)\n", two[0] + two[1], two[0], two[1]);
  printf("  attach and detach per event    %12.0f events/s  %8.3f us each\n", perCall, 1e6 / perCall);

  JavaShutdown(channel);
  return 0;
}
