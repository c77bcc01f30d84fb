// The datagram drivers' benchmark harness (see datagrambench.h).
#include "datagrambench.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "benchevent.h"
#include "taudit/privatenet.h"
#include "taudit/testsupport.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A UDP receiver on 127.0.0.1:port that counts (or keeps the first of) the
// datagrams it gets, on a thread of its own.
class Sink {
 public:
  explicit Sink(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 64 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a = Loopback(port);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      perror("bind sink");
      exit(1);
    }
  }
  ~Sink() {
    Stop();
    close(fd_);
  }
  std::string First() {
    pollfd p{fd_, POLLIN, 0};
    char buffer[65536];
    if (poll(&p, 1, 5000) != 1) return "";
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, size_t(n)) : "";
  }
  void StartCounting() {
    count_ = 0;
    running_ = true;
    thread_ = std::thread([this] {
      char buffer[65536];
      while (running_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        while (recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++count_;
      }
    });
  }
  // Waits until nothing more arrives, then stops; the count.
  uint64_t Settle() {
    uint64_t last = ~0ull;
    while (count_.load() != last) {
      last = count_.load();
      usleep(200000);
    }
    Stop();
    return last;
  }

 private:
  void Stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  int fd_ = -1;
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> count_{0};
  std::thread thread_;
};

// The driver's datagram for sequence 0, with the place of its ten digits.
struct Template {
  std::string bytes;
  size_t digits = std::string::npos;
  void Set(char* out, uint32_t sequence) const {
    char text[16];
    snprintf(text, sizeof text, "%010u", sequence);
    memcpy(out + digits, text, 10);
  }
};

// Sends `count` datagrams at `rate` per second (0: as fast as possible),
// calling send(i) for each; the seconds it took.
double Paced(uint32_t count, uint32_t rate, const std::function<void(uint32_t)>& send) {
  Clock::time_point start = Clock::now();
  for (uint32_t i = 0; i < count; ++i) {
    if (rate != 0 && i % 32 == 0)
      std::this_thread::sleep_until(start + std::chrono::duration<double>(double(i) / rate));
    send(i);
  }
  return Seconds(start);
}

// Runs `threads` threads that share `count` sends; the seconds it took.
double Threads(int threads, uint32_t count, const std::function<void(int, uint32_t)>& send) {
  std::vector<std::thread> workers;
  Clock::time_point start = Clock::now();
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (uint32_t i = uint32_t(t); i < count; i += uint32_t(threads)) send(t, i);
    });
  for (std::thread& w : workers) w.join();
  return Seconds(start);
}

// How many distinct sequence numbers below `count` the peer's output holds.
uint32_t Arrived(const std::string& output, uint32_t count) {
  std::string text = taudit_test::ReadFile(output);
  std::vector<bool> seen(count);
  uint32_t n = 0;
  for (size_t at = 0; (at = text.find("seq=", at)) != std::string::npos; at += 4) {
    if (text.size() < at + 14) break;
    uint32_t sequence = uint32_t(strtoul(text.substr(at + 4, 10).c_str(), nullptr, 10));
    if (sequence < count && !seen[sequence]) {
      seen[sequence] = true;
      ++n;
    }
  }
  return n;
}

// Waits until the peer's output stops growing.
void Quiet(const std::string& output) {
  size_t last = ~size_t(0);
  for (int i = 0; i < 150; ++i) {
    size_t size = taudit_test::ReadFile(output).size();
    if (size == last) return;
    last = size;
    usleep(300000);
  }
}

}  // namespace

SequencedEvent::SequencedEvent() {
  record.Header.Flags = EVF_TEXT1 | EVF_TEXT2;
  record.Header.EventID = 0xB0013;
  record.Header.Severity = 6;
  record.Header.ClientTimestamp = uint32_t(time(nullptr));
  record.ServerTimestamp = record.Header.ClientTimestamp;
  record.SourceIP = 0x0A010203;
  BenchPlaceParts(&record, {{&EventHeader::ComponentLength, "Quillon\\Directory"},
                            {&EventHeader::Text1Length, "seq=0000000000"},
                            {&EventHeader::Text2Length, "value changed from 2 to 3"}});
  // The ten digits after "seq=" in Text1, which follows the component.
  digits_ = reinterpret_cast<char*>(record.Payload) + record.Header.ComponentLength + 4;
}

void SequencedEvent::SetSequence(uint32_t sequence) {
  char text[16];
  snprintf(text, sizeof text, "%010u", sequence);
  memcpy(digits_, text, 10);
}

int RunDatagramBench(DatagramDriver& d, int argc, char** argv) {
  uint32_t events = argc > 1 ? uint32_t(atoi(argv[1])) : 400000;
  if (argc > 2) d.peerCount = uint32_t(atoi(argv[2]));
  setvbuf(stdout, nullptr, _IOLBF, 0);

  Template model;
  {
    Sink sink(d.port);
    SequencedEvent e;
    e.SetSequence(0);
    if (d.processEvent(&e.record) != 1) {
      fprintf(stderr, "%s: ProcessEvent failed\n", d.name);
      return 1;
    }
    model.bytes = sink.First();
    model.digits = model.bytes.find("0000000000");
    if (model.digits == std::string::npos) {
      fprintf(stderr, "%s: no sequence number in the datagram\n", d.name);
      return 1;
    }
  }
  printf("%s: %zu-byte datagrams to 127.0.0.1:%u\n", d.name, model.bytes.size(), d.port);

  int bare = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in target = Loopback(d.port);
  auto bareSend = [&](uint32_t i) {
    char bytes[2048];
    memcpy(bytes, model.bytes.data(), model.bytes.size());
    model.Set(bytes, i);
    sendto(bare, bytes, model.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
  };

  // First the counting sink.
  for (int threads = 1; threads <= 2; ++threads) {
    std::vector<SequencedEvent> perThread(static_cast<size_t>(threads));
    // Three rounds, the driver and the bare loop taking turns, so that a
    // passing load on the machine meets both; the best round of each counts.
    double rates[2] = {0, 0};
    uint64_t received[2] = {0, 0};
    for (int turn = 0; turn < 6; ++turn) {
      int road = turn % 2;
      Sink sink(d.port);
      sink.StartCounting();
      double seconds = Threads(threads, events, [&](int t, uint32_t i) {
        if (road == 0) {
          perThread[size_t(t)].SetSequence(i);
          d.processEvent(&perThread[size_t(t)].record);
        } else {
          bareSend(i);
        }
      });
      uint64_t got = sink.Settle();
      if (events / seconds > rates[road]) {
        rates[road] = events / seconds;
        received[road] = got;
      }
    }
    printf("  sink, %d thread%s on one channel (best of 3): ProcessEvent %.0f events/s (%llu of %u received), "
           "bare sendto %.0f datagrams/s (%llu received): %.0f%% of the bare loop\n",
           threads, threads == 1 ? "" : "s", rates[0], (unsigned long long)received[0], events, rates[1],
           (unsigned long long)received[1], 100.0 * rates[0] / rates[1]);
  }

  // Then the real peer at stepped rates.
  uint32_t best[2] = {0, 0};
  bool unpacedWhole[2] = {false, false};
  for (uint32_t rate : d.peerRates) {
    uint32_t arrived[2];
    double offered[2];
    for (int road = 0; road < 2; ++road) {
      taudit_test::TempDir folder;
      if (!d.startPeer(folder.Path())) {
        fprintf(stderr, "%s: the peer did not start\n", d.name);
        return 1;
      }
      SequencedEvent e;
      double seconds = Paced(d.peerCount, rate, [&](uint32_t i) {
        if (road == 0) {
          e.SetSequence(i);
          d.processEvent(&e.record);
        } else {
          bareSend(i);
        }
      });
      offered[road] = d.peerCount / seconds;
      Quiet(d.peerOutput());
      arrived[road] = Arrived(d.peerOutput(), d.peerCount);
      d.stopPeer();
      if (arrived[road] == d.peerCount) {
        if (rate == 0) unpacedWhole[road] = true;
        else if (rate > best[road]) best[road] = rate;
      }
    }
    printf("  peer, offered %s: driver %.0f/s, %u of %u arrived (%.1f%%); bare loop %.0f/s, %u arrived (%.1f%%)\n",
           rate == 0 ? "unpaced" : (std::to_string(rate) + "/s").c_str(), offered[0], arrived[0], d.peerCount,
           100.0 * arrived[0] / d.peerCount, offered[1], arrived[1], 100.0 * arrived[1] / d.peerCount);
  }
  auto text = [](uint32_t rate, bool unpaced) {
    return unpaced ? std::string("unpaced") : rate == 0 ? std::string("none") : std::to_string(rate) + "/s";
  };
  printf("  highest loss-free offered rate at the peer: driver %s, bare loop %s\n",
         text(best[0], unpacedWhole[0]).c_str(), text(best[1], unpacedWhole[1]).c_str());
  close(bare);
  return 0;
}
