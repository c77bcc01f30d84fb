// compareload: the load generator and the counter of bench/compare. It sends
// the same events to tessald (LogProtocol 'V' requests after a password
// login) and to a syslog server (RFC 3164 messages with octet-counted or LF
// framing) the same way: N connections, one thread each, M events per
// connection with a text of the same size, written in large sends. Every text
// carries a tag "[c=CCCC n=NNNNNNNNN]" (its connection and number), so the
// counter can tell each event from every other line of an output file.
//
//   compareload send  -to tessald|syslog -port P [-connections N] [-events M]
//                     [-text BYTES] [-framing octet|lf] [-user DN]
//                     [-password-file F] -watch FILE [-timeout S] [-pid PID]
//                     [-idle I] [-idle-seconds S]
//   compareload sync  -port P [-connections N] [-rate EVENTS/S] [-events M]
//                     [-text BYTES] -user DN -password-file F
//   compareload count FILE [-connections N] [-events M]
//
// The descriptor limit is raised to its hard limit first, so that thousands
// of connections can be open. Connections are made and logged in by up to
// kLoginThreads threads at once, all before the timed window; the time they
// took is printed as "logins=" (seconds).
// send: tessald gets M-1 asynchronous events and one synchronous event per
// connection, whose acknowledgement makes chvfile flush; a syslog server's
// file writer flushes at the end of each batch. The time runs from the first
// send until FILE holds every tagged event (watched every millisecond, the
// same way for both), so it covers reception, storage and the write to the
// file. Prints "RESULT seconds=... events=... rate=... cpu=... peak_kb=..."
// (and, for tessald, acked=: when the last acknowledgement came),
// the last two of the server process PID (CPU seconds within the timed
// window, so logins and start-up do not count; its peak resident memory).
// -idle I: I more connections (logged in for tessald) that send nothing and
// stay open until the end; with -idle-seconds S the server's CPU seconds over
// S seconds with only those open (before the load) are printed as idle_cpu=.
// sync: synchronous events at a fixed offered rate spread over the
// connections; the latency of each runs from its scheduled send time to its
// acknowledgement (a late send counts against the server; the figures from
// the send alone are printed too). Prints the percentiles and
// "RESULT p50=... p99=... p999=... achieved=... acknowledged=..." (events/s;
// the events acknowledged).
// count: the tagged events of FILE; fails when one is missing or doubled.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "taudit/eventwire.h"
#include "taudit/logprotocol.h"
#include "taudit/osl.h"

namespace {

constexpr size_t kTagBytes = 21;  // "[c=CCCC n=NNNNNNNNN] "
constexpr size_t kSendBytes = 64 * 1024;
constexpr uint32_t kEventID = 0x000F0001;
constexpr char kComponent[] = "bench";
constexpr char kMarker[] = "[c=";
constexpr uint32_t kMaxConnections = 10000;  // what a tag can tell apart
constexpr uint32_t kLoginThreads = 64;

struct Options {
  std::string command;
  std::string to = "tessald";
  uint16_t port = 0;
  uint32_t connections = 8;
  uint32_t events = 125000;  // per connection
  uint32_t textBytes = 200;
  bool lfFraming = false;
  std::string user, passwordFile, watch;
  pid_t server = 0;  // when set: the server's CPU time and peak memory are reported
  uint32_t rate = 10000;
  uint32_t timeout = 120;  // seconds without progress before the watch gives up
  uint32_t idle = 0;       // connections that send nothing
  uint32_t idleSeconds = 0;
};

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// RAII for a connected socket.
struct Socket {
  int fd = -1;
  Socket() = default;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& o) noexcept : fd(o.fd) { o.fd = -1; }
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

bool SendAll(int fd, const void* bytes, size_t n) {
  const char* p = static_cast<const char*>(bytes);
  while (n > 0) {
    ssize_t sent = send(fd, p, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    p += sent;
    n -= size_t(sent);
  }
  return true;
}

bool ReceiveAll(int fd, void* bytes, size_t n, int timeoutMs) {
  char* p = static_cast<char*>(bytes);
  while (n > 0) {
    pollfd wait{fd, POLLIN, 0};
    int ready = poll(&wait, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t got = recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= size_t(got);
  }
  return true;
}

bool Connect(uint16_t port, Socket* out) {
  out->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (out->fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(out->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  int on = 1;
  setsockopt(out->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return true;
}

std::string ReadPassword(const std::string& file) {
  FILE* f = fopen(file.c_str(), "r");
  if (!f) return {};
  char line[LOGP_MAX_LOGIN_TEXT + 2] = {};
  if (!fgets(line, sizeof line, f)) line[0] = '\0';
  fclose(f);
  std::string password(line);
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  return password;
}

// Greeting, then an 'A' login with a directory object's password.
bool LogIn(int fd, const std::string& user, const std::string& password) {
  uint8_t head[2];
  uint8_t text[255];
  if (!ReceiveAll(fd, head, 2, 10000) || head[0] != LOGP_GREETING_MARK || !ReceiveAll(fd, text, head[1], 10000))
    return false;
  std::string login(1, char(LOGP_LOGIN));
  login += char(LOGP_MODE_PASSWORD);
  uint8_t word[4];
  StoreLE32(word, uint32_t(user.size()));
  login.append(reinterpret_cast<char*>(word), 4);
  login += user;
  StoreLE32(word, uint32_t(password.size()));
  login.append(reinterpret_cast<char*>(word), 4);
  login += password;
  uint8_t reply = 0;
  return SendAll(fd, login.data(), login.size()) && ReceiveAll(fd, &reply, 1, 10000) && reply == LOGP_REPLY_OK;
}

// Makes `count` connections (logged in when `user` is set), up to
// kLoginThreads at once. Prints why when one fails.
bool ConnectAll(uint16_t port, const std::string& user, const std::string& password, std::vector<Socket>* out,
                size_t count) {
  out->resize(count);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < std::min<size_t>(count, kLoginThreads); ++t)
    threads.emplace_back([&] {
      for (size_t i; !failed && (i = next++) < count;) {
        Socket& s = (*out)[i];
        if (!Connect(port, &s) || (!user.empty() && !LogIn(s.fd, user, password))) failed = true;
      }
    });
  for (auto& t : threads) t.join();
  if (failed)
    fprintf(stderr, "compareload: cannot connect%s to port %u (%zu connections)\n",
            user.empty() ? "" : " and log in", port, count);
  return !failed;
}

// The descriptor limit up to its hard limit.
void RaiseDescriptorLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
}

// The text of event n of connection c: the tag, then 'x' up to `bytes`.
void WriteTag(char* at, uint32_t c, uint32_t n) {
  char tag[kTagBytes + 1];
  snprintf(tag, sizeof tag, "[c=%04u n=%09u] ", c % kMaxConnections, n % 1000000000u);
  memcpy(at, tag, kTagBytes);
}

// One message as it goes on the wire, with the offset of its tag, so that a
// sender copies the bytes and rewrites only the tag.
struct Message {
  std::string bytes;
  size_t tagAt = 0;
};

Message TessaldMessage(const Options& o, bool synchronous) {
  EventHeader h{};
  h.Flags = uint32_t(EVF_TEXT1) | (synchronous ? uint32_t(EVF_SYNCHRONOUS) : 0u);
  h.ComponentLength = sizeof kComponent;
  h.Text1Length = o.textBytes + 1;
  h.ClientTimestamp = uint32_t(time(nullptr));
  h.EventID = kEventID;
  h.Severity = 7;
  uint32_t argument = EVENT_HEADER_BYTES + h.ComponentLength + h.Text1Length;
  uint8_t head[REQUEST_BYTES + EVENT_HEADER_BYTES];
  EncodeRequest(head, LOGP_REQ_EVENT, argument);
  EncodeEventHeader(h, head + REQUEST_BYTES, EVENT_HEADER_BYTES);
  Message m;
  m.bytes.assign(reinterpret_cast<char*>(head), sizeof head);
  m.bytes.append(kComponent, sizeof kComponent);
  m.tagAt = m.bytes.size();
  m.bytes.append(o.textBytes, 'x');
  m.bytes += '\0';
  return m;
}

// RFC 3164: "<14>Mmm dd hh:mm:ss host bench: TEXT", octet-counted ("LEN "
// before it) or ended by LF.
Message SyslogMessage(const Options& o) {
  time_t now = time(nullptr);
  tm t;
  gmtime_r(&now, &t);
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char header[64];
  snprintf(header, sizeof header, "<14>%s %2d %02d:%02d:%02d benchhost %s: ", kMonths[t.tm_mon], t.tm_mday,
           t.tm_hour, t.tm_min, t.tm_sec, kComponent);
  std::string body = std::string(header) + std::string(o.textBytes, 'x');
  Message m;
  if (o.lfFraming) {
    m.bytes = body + "\n";
    m.tagAt = strlen(header);
  } else {
    std::string prefix = std::to_string(body.size()) + " ";
    m.bytes = prefix + body;
    m.tagAt = prefix.size() + strlen(header);
  }
  return m;
}

// Sends `count` copies of `m` with their tags numbered from `first`, in sends
// of about kSendBytes.
bool SendMessages(int fd, const Message& m, uint32_t c, uint32_t first, uint32_t count) {
  size_t per = std::max<size_t>(1, kSendBytes / m.bytes.size());
  std::string buffer;
  buffer.reserve(per * m.bytes.size());
  for (uint32_t n = first; n < first + count;) {
    buffer.clear();
    for (size_t i = 0; i < per && n < first + count; ++i, ++n) {
      size_t at = buffer.size();
      buffer += m.bytes;
      WriteTag(&buffer[at + m.tagAt], c, n);
    }
    if (!SendAll(fd, buffer.data(), buffer.size())) return false;
  }
  return true;
}

// Counts the tagged events of a file as it grows, reading only complete
// lines; `seen` marks each (connection, number) once.
struct TagCounter {
  uint32_t connections, events;
  std::vector<uint8_t> seen;
  uint64_t tagged = 0, duplicates = 0, foreign = 0, lines = 0;
  std::string carry;

  TagCounter(uint32_t c, uint32_t e) : connections(c), events(e), seen(size_t(c) * e, 0) {}

  void Line(const char* p, size_t n) {
    ++lines;
    const char* tag = static_cast<const char*>(memmem(p, n, kMarker, sizeof kMarker - 1));
    if (!tag || size_t(p + n - tag) < kTagBytes - 1) return;
    // Bounded views: the line is not NUL-terminated.
    uint32_t c = OSLStrToU32(std::string_view(tag + 3, 4), 10);
    uint32_t e = OSLStrToU32(std::string_view(tag + 10, 9), 10);
    if (c >= connections || e >= events) {
      ++foreign;
      return;
    }
    uint8_t& mark = seen[size_t(c) * events + e];
    if (mark) ++duplicates;
    else ++tagged;
    mark = 1;
  }
  // Feeds bytes; lines end at LF.
  void Feed(const char* p, size_t n) {
    while (n > 0) {
      const char* lf = static_cast<const char*>(memchr(p, '\n', n));
      if (!lf) {
        carry.append(p, n);
        return;
      }
      size_t length = size_t(lf - p);
      if (carry.empty()) {
        Line(p, length);
      } else {
        carry.append(p, length);
        Line(carry.data(), carry.size());
        carry.clear();
      }
      p = lf + 1;
      n -= length + 1;
    }
  }
  uint64_t Expected() const { return uint64_t(connections) * events; }
};

// Follows FILE until it holds every tagged event, nothing new came for
// `timeout` seconds, or a sender failed (the run has failed then). Returns
// the time at which the last event was read.
double Watch(const std::string& file, TagCounter* counter, uint32_t timeout, const std::atomic<uint32_t>& failures) {
  std::vector<char> buffer(1 << 20);
  int fd = -1;
  double lastProgress = Now(), lastEvent = Now();
  while (counter->tagged < counter->Expected()) {
    if (fd < 0) fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t got = fd >= 0 ? read(fd, buffer.data(), buffer.size()) : 0;
    if (got > 0) {
      uint64_t before = counter->tagged;
      counter->Feed(buffer.data(), size_t(got));
      if (counter->tagged != before) lastEvent = lastProgress = Now();
      continue;
    }
    if (Now() - lastProgress > timeout || failures > 0) break;
    usleep(1000);
  }
  if (fd >= 0) close(fd);
  return lastEvent;
}

// /proc/PID/NAME as text ("" when it cannot be read).
std::string ProcFile(pid_t pid, const char* name) {
  if (pid <= 0) return {};
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/%s", int(pid), name);
  FILE* f = fopen(path, "r");
  if (!f) return {};
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  fclose(f);
  return text;
}

// utime + stime of a process in seconds.
double CpuSeconds(pid_t pid) {
  std::string stat = ProcFile(pid, "stat");
  size_t name = stat.rfind(')');
  if (name == std::string::npos) return 0;
  unsigned long long utime = 0, stime = 0;
  // Fields after the name: state is field 3; utime and stime are 14 and 15.
  if (sscanf(stat.c_str() + name + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
             &stime) != 2)
    return 0;
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Its peak resident set in KB.
uint64_t PeakKB(pid_t pid) {
  std::string status = ProcFile(pid, "status");
  size_t at = status.find("VmHWM:");
  if (at == std::string::npos) return 0;
  at = status.find_first_not_of(" \t", at + 6);
  size_t end = status.find_first_not_of("0123456789", at);
  if (at == std::string::npos || end == std::string::npos) return 0;
  return OSLStrToU32(std::string_view(status).substr(at, end - at), 10);
}

int Send(const Options& o) {
  bool tessald = o.to == "tessald";
  if (!tessald && o.to != "syslog") {
    fprintf(stderr, "compareload: -to is tessald or syslog\n");
    return 2;
  }
  std::string password = tessald ? ReadPassword(o.passwordFile) : "";
  std::string user = tessald ? o.user : "";
  double loginStart = Now();
  std::vector<Socket> sockets, idle;
  if (!ConnectAll(o.port, user, password, &idle, o.idle) ||
      !ConnectAll(o.port, user, password, &sockets, o.connections))
    return 1;
  double logins = Now() - loginStart;
  // A server that stops reading fails the run instead of holding a sender.
  timeval bound{time_t(o.timeout), 0};
  for (auto& s : sockets) setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  double idleCpu = 0;
  if (o.idleSeconds > 0) {
    double before = CpuSeconds(o.server);
    sleep(o.idleSeconds);
    idleCpu = CpuSeconds(o.server) - before;
  }
  Message async = tessald ? TessaldMessage(o, false) : SyslogMessage(o);
  Message last = tessald ? TessaldMessage(o, true) : async;
  std::atomic<uint32_t> failures{0};
  std::vector<double> acked(o.connections, 0.0);
  TagCounter counter(o.connections, o.events);
  double cpuStart = CpuSeconds(o.server);
  double start = Now();
  std::vector<std::thread> threads;
  for (uint32_t c = 0; c < o.connections; ++c) {
    threads.emplace_back([&, c] {
      int fd = sockets[c].fd;
      bool ok = o.events == 0 || (SendMessages(fd, async, c, 0, o.events - 1) &&
                                  SendMessages(fd, last, c, o.events - 1, 1));
      if (ok && tessald && o.events > 0) {
        uint8_t reply = 0;
        ok = ReceiveAll(fd, &reply, 1, int(o.timeout) * 1000) && reply == LOGP_REPLY_OK;
        acked[c] = Now();
      }
      if (!ok) ++failures;
    });
  }
  double end = Watch(o.watch, &counter, o.timeout, failures);
  for (auto& t : threads) t.join();
  double cpu = CpuSeconds(o.server) - cpuStart;
  uint64_t peak = PeakKB(o.server);
  double seconds = end - start;
  double lastAck = *std::max_element(acked.begin(), acked.end());
  uint64_t expected = counter.Expected();
  printf("%s: %u connections x %u events, text %u bytes%s\n", o.to.c_str(), o.connections, o.events, o.textBytes,
         tessald ? "" : (o.lfFraming ? ", LF framing" : ", octet-counted framing"));
  printf("RESULT seconds=%.4f events=%llu rate=%.0f cpu=%.3f peak_kb=%llu missing=%llu duplicates=%llu "
         "send_failures=%u acked=%.4f logins=%.2f idle=%u idle_cpu=%.3f\n",
         seconds, (unsigned long long)counter.tagged, double(counter.tagged) / seconds, cpu,
         (unsigned long long)peak,
         (unsigned long long)(expected - counter.tagged), (unsigned long long)counter.duplicates,
         failures.load(), tessald && lastAck > 0 ? lastAck - start : 0.0, logins, o.idle, idleCpu);
  return counter.tagged == expected && counter.duplicates == 0 && failures == 0 ? 0 : 1;
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t at = size_t(p / 100.0 * double(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

int Sync(const Options& o) {
  std::string password = ReadPassword(o.passwordFile);
  std::vector<Socket> sockets;
  if (!ConnectAll(o.port, o.user, password, &sockets, o.connections)) return 1;
  Message m = TessaldMessage(o, true);
  std::vector<std::vector<double>> latencies(o.connections), service(o.connections);
  std::atomic<uint32_t> failures{0};
  double interval = double(o.connections) / double(std::max(1u, o.rate));
  double start = Now() + 0.05;
  std::vector<std::thread> threads;
  for (uint32_t c = 0; c < o.connections; ++c) {
    threads.emplace_back([&, c] {
      // The latency is the server's: a sleep until an event is due must not
      // end up to the default 50 us of timer slack late.
      prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
      std::string bytes = m.bytes;
      latencies[c].reserve(o.events);
      service[c].reserve(o.events);
      for (uint32_t n = 0; n < o.events; ++n) {
        double due = start + (double(n) + double(c) / double(o.connections)) * interval;
        double wait = due - Now();
        if (wait > 0) {
          timespec pause{time_t(wait), long((wait - double(time_t(wait))) * 1e9)};
          nanosleep(&pause, nullptr);
        }
        WriteTag(&bytes[m.tagAt], c, n);
        double sent = Now();
        uint8_t reply = 0;
        if (!SendAll(sockets[c].fd, bytes.data(), bytes.size()) ||
            !ReceiveAll(sockets[c].fd, &reply, 1, int(o.timeout) * 1000) || reply != LOGP_REPLY_OK) {
          ++failures;
          return;
        }
        double done = Now();
        latencies[c].push_back(done - due);
        service[c].push_back(done - sent);
      }
    });
  }
  for (auto& t : threads) t.join();
  double seconds = Now() - start;
  std::vector<double> all, served;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  for (auto& l : service) served.insert(served.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  std::sort(served.begin(), served.end());
  printf("tessald synchronous: %u connections, offered %u events/s, %zu events in %.2f s\n", o.connections,
         o.rate, all.size(), seconds);
  printf("from the send alone (ms): p50 %.3f  p99 %.3f  p99.9 %.3f  max %.3f\n", Percentile(served, 50) * 1e3,
         Percentile(served, 99) * 1e3, Percentile(served, 99.9) * 1e3,
         (served.empty() ? 0 : served.back()) * 1e3);
  printf("RESULT p50=%.3f p99=%.3f p999=%.3f max=%.3f achieved=%.0f failures=%u acknowledged=%zu\n",
         Percentile(all, 50) * 1e3, Percentile(all, 99) * 1e3, Percentile(all, 99.9) * 1e3,
         (all.empty() ? 0 : all.back()) * 1e3, double(all.size()) / seconds, failures.load(), all.size());
  return failures ? 1 : 0;
}

int Count(const Options& o, const std::string& file) {
  TagCounter counter(o.connections, o.events);
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "compareload: cannot read %s\n", file.c_str());
    return 1;
  }
  std::vector<char> buffer(1 << 20);
  ssize_t got;
  while ((got = read(fd, buffer.data(), buffer.size())) > 0) counter.Feed(buffer.data(), size_t(got));
  close(fd);
  uint64_t missing = counter.Expected() - counter.tagged;
  printf("COUNT lines=%llu events=%llu missing=%llu duplicates=%llu unexpected=%llu\n",
         (unsigned long long)counter.lines, (unsigned long long)counter.tagged, (unsigned long long)missing,
         (unsigned long long)counter.duplicates, (unsigned long long)counter.foreign);
  return missing == 0 && counter.duplicates == 0 && counter.foreign == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: compareload send|sync|count ...\n");
    return 2;
  }
  RaiseDescriptorLimit();
  Options o;
  o.command = argv[1];
  std::string file;
  if (o.command == "count" && argc >= 3) {
    file = argv[2];
    --argc, ++argv;
  }
  --argc, ++argv;
  const option options[] = {
      {"to", required_argument, nullptr, 'o'},          {"port", required_argument, nullptr, 'p'},
      {"connections", required_argument, nullptr, 'c'}, {"events", required_argument, nullptr, 'e'},
      {"text", required_argument, nullptr, 't'},        {"framing", required_argument, nullptr, 'f'},
      {"user", required_argument, nullptr, 'u'},        {"password-file", required_argument, nullptr, 'P'},
      {"watch", required_argument, nullptr, 'w'},       {"rate", required_argument, nullptr, 'r'},
      {"timeout", required_argument, nullptr, 'T'},     {"pid", required_argument, nullptr, 'I'},
      {"idle", required_argument, nullptr, 'i'},        {"idle-seconds", required_argument, nullptr, 's'},
      {nullptr, 0, nullptr, 0},
  };
  optind = 0;
  int c;
  while ((c = getopt_long_only(argc, argv, "", options, nullptr)) != -1) {
    switch (c) {
      case 'o': o.to = optarg; break;
      case 'p': o.port = uint16_t(OSLStrToU32(optarg, 10)); break;
      case 'c': o.connections = std::clamp(OSLStrToU32(optarg, 10), 1u, kMaxConnections); break;
      case 'e': o.events = OSLStrToU32(optarg, 10); break;
      case 't': o.textBytes = std::clamp(OSLStrToU32(optarg, 10), uint32_t(kTagBytes), 4000u); break;
      case 'f': o.lfFraming = strcmp(optarg, "lf") == 0; break;
      case 'u': o.user = optarg; break;
      case 'P': o.passwordFile = optarg; break;
      case 'w': o.watch = optarg; break;
      case 'r': o.rate = OSLStrToU32(optarg, 10); break;
      case 'T': o.timeout = OSLStrToU32(optarg, 10); break;
      case 'I': o.server = pid_t(OSLStrToU32(optarg, 10)); break;
      case 'i': o.idle = std::min(OSLStrToU32(optarg, 10), 60000u); break;
      case 's': o.idleSeconds = std::min(OSLStrToU32(optarg, 10), 3600u); break;
      default: return 2;
    }
  }
  if (o.command == "send" && o.port && !o.watch.empty()) return Send(o);
  if (o.command == "sync" && o.port) return Sync(o);
  if (o.command == "count" && !file.empty()) return Count(o, file);
  fprintf(stderr, "usage: compareload send|sync|count ... (see the comment at the top of compareload.cpp)\n");
  return 2;
}
