// The benchmark harness of the datagram drivers (chvsyslg, chvsnmp), run in
// a private network namespace so that the drivers send to their fixed port:
//  1. ProcessEvent alone into a counting UDP sink on 127.0.0.1, with one
//     thread and with two threads on one channel, beside a bare sendto loop
//     of the same datagrams in the same program;
//  2. against the real peer (rsyslogd, snmptrapd): stepped offered rates,
//     each datagram carrying a sequence number that is counted in the peer's
//     output; the highest rate at which every datagram arrived, for the
//     driver and for the bare loop.
// Every figure is printed as events (datagrams) per second.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "taudit/eventrecord.h"

// An event whose Text1 is "seq=" and a sequence number of ten digits, so
// that every datagram of a run has the same length and the peer's output
// shows which arrived.
struct SequencedEvent {
  EventRecord record{};
  SequencedEvent();
  SequencedEvent(const SequencedEvent&) = delete;
  SequencedEvent& operator=(const SequencedEvent&) = delete;
  void SetSequence(uint32_t sequence);

 private:
  char* digits_ = nullptr;
};

struct DatagramDriver {
  const char* name;
  uint16_t port;
  // ProcessEvent of the driver's one channel (from any thread).
  std::function<int(const EventRecord*)> processEvent;
  // Starts the real peer in `folder` on the driver's port; peerOutput is
  // the file of what it received, stopPeer ends it.
  std::function<bool(const std::string& folder)> startPeer;
  std::function<std::string()> peerOutput;
  std::function<void()> stopPeer;
  std::vector<uint32_t> peerRates;  // offered rates of the peer steps (0: unpaced)
  uint32_t peerCount;               // datagrams per step
};

// Runs both measurements; argv: [events for the sink] [datagrams per peer step].
int RunDatagramBench(DatagramDriver& driver, int argc, char** argv);
