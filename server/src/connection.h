// Client connections: the listeners, one ConnectionRecord and one connection
// thread per accepted client, the transport the protocol reads and writes
// through, and the teardown.
//
// A record belongs to its connection thread alone; the listener fills it
// before the thread starts and never touches it again. Other threads end a
// connection only through the client socket table (sockettable.h), which
// shuts the socket down so that the owner's next receive or send fails; the
// owner then tears itself down. No thread but the owner closes its socket.
#pragma once

#include <netinet/in.h>
#include <semaphore.h>
#include <stdint.h>

#include <atomic>

#include "eventcache.h"
#include "taudit/eventrecord.h"
#include "taudit/logtransport.h"

struct MonitorNode;

constexpr uint32_t CONNECTION_LOGGED_IN = 1;
constexpr uint32_t CONNECTION_TEARDOWN = 0x80000000u;  // set while the record is torn down
constexpr int FIRST_PHASE_TIMEOUT = 60;                // seconds per wait before the login
constexpr int SECOND_PHASE_TIMEOUT = 86400;
constexpr size_t APPLICATION_IDENTIFIER_BYTES = 64;  // at most 63 characters
constexpr uint32_t CONNECTION_SPARE_EVENTS = CACHE_GROUP_BLOCKS;

struct ConnectionRecord {
  // The socket (Wire.Socket, -1 once closed), the TLS session, the receive
  // time-out, the input and output buffers and the transport byte.
  LogTransport Wire;
  char ApplicationName[APPLICATION_IDENTIFIER_BYTES];  // a TLS client's certificate identifier
  int WaitFlag;             // 1 after 'W': the event cache waits for a free record
  sockaddr_in PeerAddress;  // as accepted
  uint32_t State;           // 0, CONNECTION_LOGGED_IN; CONNECTION_TEARDOWN during teardown
  char Challenge[83];       // the greeting's challenge text
  // The client's monitors (the monitors' own code manages them).
  MonitorNode** Monitors;
  uint32_t MonitorCount;
  uint32_t MonitorCapacity;
  EventRecord* PendingEvent;  // the record being received; given back at teardown
  // Events received whole while the next one already waited in the input
  // buffer, linked through Next, not yet in the incoming queue: they go
  // there together, before the thread can block (protocol.cpp), and back to
  // the cache at teardown.
  EventRecord* HeldEvents;
  EventRecord* HeldTail;
  uint32_t HeldCount;
  // The connection's spare blocks, taken from the cache in one go and used
  // by the next receptions: as many as the input buffer holds whole events
  // when free blocks are at hand, a full group when the connection had to
  // wait for the pipeline to return some (one wake-up per group of events).
  // They count as in use; they go back before the thread waits for its
  // client (unless input is there already), an acknowledgement or a
  // LargeData buffer (ReturnSpareEvents), and at the teardown, so that a
  // quiet connection holds none.
  EventRecord* SpareEvents[CONNECTION_SPARE_EVENTS];
  uint32_t SpareCount;
  sem_t* AckSignal;           // the connection's acknowledgement semaphore, made at its first Synchronous event
};

// Connections whose thread runs (raised at its start, lowered at teardown).
extern std::atomic<int> ConnectionCount;

// Connections accepted and not yet logged in (raised by the listener, lowered
// at the login or the teardown). A client that never logs in holds a thread
// and a descriptor; these bounds keep such clients from taking the room that
// logged-in clients and new logins need:
// - one deadline for the whole first phase, from the accept to a completed
//   login, whatever the client sends meanwhile: TAUDIT_FIRST_PHASE_DEADLINE
//   (seconds, default 60);
// - at most TAUDIT_FIRST_PHASE_MAX such connections (default a quarter of the
//   descriptor limit); the listener closes a connection beyond it at once;
// - every send to a client waits at most TAUDIT_SEND_TIMEOUT seconds (default
//   60) for it to read.
// Each setting is read once.
extern std::atomic<int> FirstPhaseCount;
int FirstPhaseDeadlineSeconds();
int FirstPhaseMax();
int SendTimeoutSeconds();
// The record has logged in: it leaves the first-phase count and its deadline.
void LeaveFirstPhase(ConnectionRecord* c);

// The listening sockets of the primary [0] and the secondary [1] port; -1
// when closed.
extern std::atomic<int> ListenerSockets[2];

// Accepts clients on `port` until the server shuts down or accepting fails
// for good; transient accept errors (EINTR, ECONNABORTED, EMFILE and the
// like) do not end it. The listener keeps one descriptor in reserve: when
// descriptors run out it frees it to take the waiting client and close it at
// once, so that the backlog drains instead of holding clients unanswered. A socket that cannot be made, bound or listened on
// stops the whole server (SIGTERM). `secondary` picks the socket slot.
void ListenerThread(uint32_t port, int secondary);
// The secondary listener as a thread start routine; the argument is the port.
void* SecondaryListenerThread(void* port);

// Ends both listeners: shuts their sockets down so that a blocked accept
// returns; each listener closes its own socket. Returns the number ended.
int CloseListeners();

// The thread of one connection: the protocol (protocol.h), then the teardown.
void* ConnectionThread(void* record);

// The record's spare blocks back to the cache, in one group.
void ReturnSpareEvents(ConnectionRecord* c);

// True when the socket (or the TLS session) has input that a receive would
// get without waiting; the record's input buffer is not looked at.
bool SocketInputReady(ConnectionRecord* c);

// The transport operations of a record. A failure means the connection is
// over: the caller returns, and the connection thread tears it down.
int ReceiveExact(ConnectionRecord* c, void* destination, size_t n);
int SendBuffered(ConnectionRecord* c, const void* bytes, size_t n);
int FlushConnection(ConnectionRecord* c);

// The teardown: flushes what is buffered, leaves the socket table and closes
// the socket, frees the TLS session, the monitors and a pending event, frees
// the record and lowers the connection count. Returns 0 at once when the
// record is already being torn down, else 1 (the record is gone then).
int CloseConnection(ConnectionRecord* c);

// Where the listeners bind: TAUDIT_LISTEN_ADDRESS (an IPv4 address), by
// default every local address.
uint32_t ListenAddress();
