// The real receivers of the datagram drivers, started by tests and
// benchmarks inside their private network namespace (taudit/privatenet.h):
// rsyslogd with imudp and a file of raw messages, and snmptrapd with a file
// of decoded traps. Each runs as nobody (when the test is root) with its
// configuration, work folder and output in a folder of the test's own,
// never the system's.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "taudit/privatenet.h"

namespace taudit_test {

class RsyslogPeer {
 public:
  // Starts rsyslogd on 127.0.0.1:port, writing every message's raw text and
  // a line feed to Output(); false (with the reason in *error) when it did not
  // come up. `folder` must exist; it is handed to the peer.
  bool Start(const std::string& folder, uint16_t port = 514, std::string* error = nullptr);
  std::string Output() const { return folder_ + "/messages.log"; }
  // The lines of Output() so far, without their line feeds.
  std::vector<std::string> Messages() const;
  // Waits until Output() holds `count` lines; false after the time-out.
  bool WaitForMessages(size_t count, int timeoutMs = 20000) const;
  void Stop() { process_.Stop(); }

  // A datagram as rsyslog keeps it for %rawmsg%: one trailing line feed
  // dropped, every other control character written as "#" and three octal
  // digits.
  static std::string RawMessage(const std::string& datagram);

 private:
  std::string folder_;
  PeerProcess process_;
};

class TrapReceiverPeer {
 public:
  // Starts snmptrapd on udp:127.0.0.1:port, logging traps of the given
  // communities (authCommunity log) to Output(), one line per trap:
  // "TRAP1 agent enterprise generic specific uptime bindings".
  bool Start(const std::string& folder, const std::vector<std::string>& communities = {"public"},
             uint16_t port = 162, std::string* error = nullptr);
  std::string Output() const { return folder_ + "/traps.log"; }
  // The "TRAP1 " lines of Output() so far, without their line feeds.
  std::vector<std::string> Traps() const;
  bool WaitForTraps(size_t count, int timeoutMs = 20000) const;
  void Stop() { process_.Stop(); }

 private:
  std::string folder_;
  PeerProcess process_;
};

}  // namespace taudit_test
