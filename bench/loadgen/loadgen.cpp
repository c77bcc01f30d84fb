// loadgen: a load generator for tessald on libevpost. N connections, each on
// its own thread, submit M events each, asynchronously or synchronously; it
// prints the events per second (until the server has stored them all) and,
// for synchronous events, the latency percentiles of one submission (from the
// call to its acknowledgement).
//
//   loadgen [-connections N] [-events M] [-sync] [-text BYTES] [-data BYTES]
//           [-cert FILE] [-key FILE] [-spawn]
//
// Without -spawn it talks to the server that libevpost's settings name
// (TAUDIT_LOG_SERVER, TAUDIT_LOG_PORT, TAUDIT_LOG_CA) with -cert and -key
// (default: the installation's instrumentation pair in TAUDIT_CERT_DIR).
// With -spawn it first builds a throw-away installation (directory store,
// certificates, the test channel driver as logging channel) and starts its own
// tessald on a loopback port, as the end-to-end tests do; the driver there
// counts events without writing them, so the figures measure the server.
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "evpost.h"
#include "taudit/certid.h"
#include "taudit/osl.h"
#include "tessald_fixture.h"

namespace {

struct Options {
  uint32_t connections = 8;
  uint32_t events = 20000;
  bool sync = false;
  uint32_t textBytes = 64;
  uint32_t dataBytes = 0;
  std::string cert, key;
  bool spawn = false;
};

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double Percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t at = size_t(p / 100.0 * double(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

int Run(const Options& o) {
  std::vector<LogHandle> handles(o.connections);
  for (auto& h : handles) {
    int error = 0;
    h = LogOpen(o.cert.c_str(), o.key.c_str(), EVPOST_PEM_FILES, &error);
    if (!h) {
      fprintf(stderr, "loadgen: LogOpen failed, error %d\n", error);
      return 1;
    }
  }
  std::string text(o.textBytes, 't');
  std::string data(o.dataBytes, 'd');
  std::vector<std::vector<double>> latencies(o.connections);
  std::atomic<uint32_t> failures{0};
  double start = Now();
  std::vector<std::thread> threads;
  for (uint32_t c = 0; c < o.connections; ++c) {
    threads.emplace_back([&, c] {
      if (o.sync) latencies[c].reserve(o.events);
      for (uint32_t i = 0; i < o.events; ++i) {
        double t0 = o.sync ? Now() : 0;
        int ok = EvPostExt(handles[c], "Loadgen", 0x000F0001, 7, 0, o.sync ? EVPOST_SYNCHRONOUS : 0,
                           "cn=loadgen", 1, "cn=target", 1, nullptr, text.c_str(), nullptr, nullptr, i, c,
                           0, 0, uint32_t(data.size()), data.empty() ? nullptr : data.data());
        if (!ok) {
          ++failures;
          return;
        }
        if (o.sync) latencies[c].push_back(Now() - t0);
      }
      // An asynchronous run ends with one synchronous event per connection:
      // the server stores a connection's events in order, so its
      // acknowledgement means that all of them are stored, not merely sent.
      if (!o.sync && !EvPostExt(handles[c], "Loadgen", 0x000F0002, 7, 0, EVPOST_SYNCHRONOUS, nullptr, 0, nullptr, 0,
                                nullptr, nullptr, nullptr, nullptr, 0, c, 0, 0, 0, nullptr))
        ++failures;
    });
  }
  for (auto& t : threads) t.join();
  double sent = Now() - start;
  for (auto h : handles) LogClose(h);
  uint64_t total = uint64_t(o.connections) * o.events;
  printf("connections %u, events per connection %u, %s, text %u bytes, data %u bytes\n", o.connections,
         o.events, o.sync ? "synchronous" : "asynchronous", o.textBytes, o.dataBytes);
  printf("events %llu stored in %.3f s: %.0f events/s%s\n", (unsigned long long)total, sent, double(total) / sent,
         failures ? " (with failures)" : "");
  if (o.sync) {
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    printf("latency ms: p50 %.3f  p90 %.3f  p99 %.3f  p99.9 %.3f  max %.3f\n", Percentile(all, 50) * 1e3,
           Percentile(all, 90) * 1e3, Percentile(all, 99) * 1e3, Percentile(all, 99.9) * 1e3,
           (all.empty() ? 0 : all.back()) * 1e3);
  }
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.cert = TAuditDefaultCertPath(TAUDIT_DEFAULT_CLIENT_CERT);
  o.key = TAuditDefaultCertPath(TAUDIT_DEFAULT_CLIENT_KEY);
  const option options[] = {
      {"connections", required_argument, nullptr, 'c'}, {"events", required_argument, nullptr, 'e'},
      {"sync", no_argument, nullptr, 's'},              {"text", required_argument, nullptr, 't'},
      {"data", required_argument, nullptr, 'd'},        {"cert", required_argument, nullptr, 'C'},
      {"key", required_argument, nullptr, 'K'},         {"spawn", no_argument, nullptr, 'S'},
      {nullptr, 0, nullptr, 0},
  };
  int c;
  while ((c = getopt_long_only(argc, argv, "", options, nullptr)) != -1) {
    switch (c) {
      case 'c': o.connections = std::max(1u, OSLStrToU32(optarg, 10)); break;
      case 'e': o.events = OSLStrToU32(optarg, 10); break;
      case 's': o.sync = true; break;
      case 't': o.textBytes = OSLStrToU32(optarg, 10); break;
      case 'd': o.dataBytes = OSLStrToU32(optarg, 10); break;
      case 'C': o.cert = optarg; break;
      case 'K': o.key = optarg; break;
      case 'S': o.spawn = true; break;
      default:
        fprintf(stderr, "usage: loadgen [-connections N] [-events M] [-sync] [-text BYTES] [-data BYTES]\n"
                        "               [-cert FILE] [-key FILE] [-spawn]\n");
        return 2;
    }
  }
  if (!o.spawn) return Run(o);
  TessaldFixtureOptions fixtureOptions;
  fixtureOptions.LogEvents = false;
  std::unique_ptr<TessaldFixture> server = TessaldFixture::Start(fixtureOptions);
  if (!server) {
    fprintf(stderr, "loadgen: could not start tessald\n");
    return 1;
  }
  server->UseForEvpost();
  o.cert = server->ClientCertificate("QuilInst");
  o.key = server->ClientKey("QuilInst");
  return Run(o);
}
