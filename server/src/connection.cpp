// Listeners, the connection thread frame, the transport of a record and the
// teardown (see connection.h).
#include "connection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "eventcache.h"
#include "monitors.h"
#include "protocol.h"
#include "serverstate.h"
#include "sockettable.h"
#include "taudit/osl.h"

std::atomic<int> ConnectionCount{0};
std::atomic<int> FirstPhaseCount{0};
std::atomic<int> ListenerSockets[2] = {-1, -1};

namespace {

int TransportStopping() { return ShutdownFlag.load(); }

// Stops the whole server the orderly way; the signal-waiting thread takes it.
void StopServer() { kill(getpid(), SIGTERM); }

// Accept errors after which the listener goes on: the client went away
// before it was taken, a signal came, or descriptors or buffers ran out for
// a moment (then a short pause, so the loop does not spin).
bool TransientAcceptError(int error) {
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
      return true;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      PauseUnlessShutdown(100);
      return true;
    default:
      return false;
  }
}

int ReadFirstPhaseMax() {
  uint32_t most = NumberSetting("TAUDIT_FIRST_PHASE_MAX", 0, 0x7fffffff);
  if (most > 0) return int(most);
  rlimit files{};
  rlim_t limit = getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 1024;
  if (limit == RLIM_INFINITY || limit > (1u << 20)) limit = 1u << 20;
  return limit < 8 ? 1 : int(limit / 4);
}

// A descriptor held back for the moment descriptors run out (see
// ListenerThread).
int OpenReserve() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

// Descriptors ran out: the reserve makes room to take one waiting client and
// close it. True when one was taken (the caller goes on at once); false when
// none waits or there is no reserve (the caller pauses).
bool ShedOneClient(int listener, int* reserve) {
  pollfd waiting{listener, POLLIN, 0};
  if (*reserve < 0 || poll(&waiting, 1, 0) != 1) return false;
  close(*reserve);
  int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (client >= 0) close(client);
  *reserve = OpenReserve();
  return client >= 0;
}

// A place among the connections not yet logged in, or false beyond the cap.
bool EnterFirstPhase() {
  if (FirstPhaseCount.fetch_add(1) < FirstPhaseMax()) return true;
  --FirstPhaseCount;
  return false;
}

void Serve(int client, const sockaddr_in& peer) {
  if (!EnterFirstPhase()) {
    close(client);
    return;
  }
  ConnectionRecord* c = static_cast<ConnectionRecord*>(calloc(1, sizeof(ConnectionRecord)));
  if (!c) {
    static const char kNoMemory[] = "No memory\r\n";
    send(client, kNoMemory, sizeof kNoMemory - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    close(client);
    --FirstPhaseCount;
    return;
  }
  new (&c->Wire) LogTransport();
  c->Wire.Socket = client;
  c->Wire.Stopping = TransportStopping;
  c->PeerAddress = peer;
  c->State = 0;
  TransportSetReceiveTimeout(&c->Wire, FIRST_PHASE_TIMEOUT);
  c->Wire.SendTimeout = SendTimeoutSeconds();
  c->Wire.Deadline = TransportClockMs() + int64_t(FirstPhaseDeadlineSeconds()) * 1000;
  int on = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  linger reset{1, 0};
  setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  if (!ClientSocketEnter(client)) {
    // Nothing could end a connection that is not in the table.
    close(client);
    free(c);
    --FirstPhaseCount;
    return;
  }
  if (!StartDetachedThread(ConnectionThread, c, SERVER_THREAD_STACK_BYTES)) {
    ClientSocketClose(client);
    free(c);
    --FirstPhaseCount;
  }
}

}  // namespace

int FirstPhaseDeadlineSeconds() {
  static const int seconds = int(NumberSetting("TAUDIT_FIRST_PHASE_DEADLINE", 60, 86400));
  return seconds;
}

int SendTimeoutSeconds() {
  static const int seconds = int(NumberSetting("TAUDIT_SEND_TIMEOUT", 60, 86400));
  return seconds;
}

int FirstPhaseMax() {
  static const int most = ReadFirstPhaseMax();
  return most;
}

void LeaveFirstPhase(ConnectionRecord* c) {
  if (c->State & CONNECTION_LOGGED_IN) return;
  c->State |= CONNECTION_LOGGED_IN;
  c->Wire.Deadline = 0;
  --FirstPhaseCount;
}

uint32_t ListenAddress() {
  const char* setting = getenv("TAUDIT_LISTEN_ADDRESS");
  in_addr address;
  if (setting && *setting && inet_pton(AF_INET, setting, &address) == 1) return address.s_addr;
  return htonl(INADDR_ANY);
}

void ListenerThread(uint32_t port, int secondary) {
  std::atomic<int>& slot = ListenerSockets[secondary ? 1 : 0];
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    slot = -1;
    StopServer();
    return;
  }
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = ListenAddress();
  if (port > 65535 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 2048) != 0) {
    close(fd);
    slot = -1;
    StopServer();
    return;
  }
  slot = fd;
  int reserve = OpenReserve();
  FirstPhaseMax();  // read the descriptor limit before clients take descriptors
  while (!ShutdownFlag) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int client = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (client < 0) {
      int error = errno;
      if (slot.load() != fd) break;  // CloseListeners ended it
      if ((error == EMFILE || error == ENFILE) && ShedOneClient(fd, &reserve)) continue;
      if (TransientAcceptError(error)) continue;
      break;
    }
    if (ShutdownFlag || slot.load() != fd) {
      close(client);
      continue;
    }
    Serve(client, peer);
  }
  int expected = fd;
  slot.compare_exchange_strong(expected, -1);
  close(fd);
  if (reserve >= 0) close(reserve);
}

void* SecondaryListenerThread(void* port) {
  ListenerThread(uint32_t(reinterpret_cast<uintptr_t>(port)), 1);
  return nullptr;
}

int CloseListeners() {
  int ended = 0;
  for (std::atomic<int>& slot : ListenerSockets) {
    int fd = slot.exchange(-1);
    if (fd < 0) continue;
    shutdown(fd, SHUT_RDWR);
    ++ended;
  }
  return ended;
}

void* ConnectionThread(void* record) {
  ConnectionRecord* c = static_cast<ConnectionRecord*>(record);
  ++ConnectionCount;
  RunConnection(c);
  CloseConnection(c);
  return nullptr;
}

void ReturnSpareEvents(ConnectionRecord* c) {
  // Emptied before the return: the blocks are the cache's from then on.
  uint32_t n = c->SpareCount;
  c->SpareCount = 0;
  if (n) FreeEventRecords(c->SpareEvents, n);
}

bool SocketInputReady(ConnectionRecord* c) {
  if (c->Wire.TLSSession && SSL_pending(c->Wire.TLSSession) > 0) return true;
  if (c->Wire.Socket < 0) return false;
  pollfd input{c->Wire.Socket, POLLIN, 0};
  return poll(&input, 1, 0) == 1;
}

int ReceiveExact(ConnectionRecord* c, void* destination, size_t n) {
  return TransportReceiveExact(&c->Wire, destination, n);
}

int SendBuffered(ConnectionRecord* c, const void* bytes, size_t n) {
  return TransportSendBuffered(&c->Wire, bytes, n);
}

int FlushConnection(ConnectionRecord* c) { return TransportFlush(&c->Wire); }

int CloseConnection(ConnectionRecord* c) {
  if (c->State & CONNECTION_TEARDOWN) return 0;
  if (!(c->State & CONNECTION_LOGGED_IN)) --FirstPhaseCount;
  c->State |= CONNECTION_TEARDOWN;
  if (c->Wire.Socket >= 0) {
    TransportFlush(&c->Wire);
    TransportDropTLS(&c->Wire);
    ClientSocketClose(c->Wire.Socket);
    c->Wire.Socket = -1;
  }
  TransportDropTLS(&c->Wire);
  if (c->Monitors || c->MonitorCount) RemoveAllMonitors(c);
  if (c->PendingEvent) FreeEventRecord(c->PendingEvent);
  c->PendingEvent = nullptr;
  for (EventRecord* e = c->HeldEvents; e != nullptr;) {
    EventRecord* next = e == c->HeldTail ? nullptr : e->Next;
    FreeEventRecord(e);
    e = next;
  }
  c->HeldEvents = c->HeldTail = nullptr;
  c->HeldCount = 0;
  ReturnSpareEvents(c);
  if (c->AckSignal) {
    sem_destroy(c->AckSignal);
    delete c->AckSignal;
  }
  free(c);
  --ConnectionCount;
  return 1;
}
