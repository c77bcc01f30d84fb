// A private network namespace for tests and benchmarks that talk to real
// peers on the fixed, privileged ports of the channel drivers (syslog 514,
// SNMP traps 162, SMTP 25).
//
// The test process enters the namespace once, first thing in main, before any
// thread runs: as root with unshare(CLONE_NEWNET), as another user with
// unshare(CLONE_NEWUSER | CLONE_NEWNET) and itself mapped to root. It brings
// `lo` up and writes 0 to net.ipv4.ip_unprivileged_port_start, which belongs
// to the namespace (the host keeps its own value), so that peers bind
// 127.0.0.1:514, :162 or :25 without privilege. Everything the process starts
// afterwards (peers, tessald, helper programs) inherits the namespace, and the
// namespace ends with the last of them: nothing can leave the machine, a name
// that must not resolve fails at once without a query reaching a resolver,
// and tests running in parallel never meet on a port or a system daemon.
//
// Test programs link taudit_privatenet_main instead of writing a main: it
// enters the namespace before GoogleTest starts, and when that is not
// possible every test of the program fails with the reason (none is skipped).
// Benchmarks call EnterPrivateNetwork at the start of their own main.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace taudit_test {

// Enters a new network namespace with `lo` up and every port open to
// unprivileged binds. Only the first call acts; later calls return its result.
// On failure `error` (optional) receives the reason.
bool EnterPrivateNetwork(std::string* error = nullptr);
// Whether the process has entered it, and the reason when it could not.
bool InPrivateNetwork();
std::string PrivateNetworkError();

// true when peers started by PeerProcess drop to nobody/nogroup: the test runs
// as real root. In a user namespace the test's own user (mapped to root there)
// is the only one, and peers run as it.
bool PeersRunAsNobody();
// Makes a folder (or file) usable by such peers: owned by nobody:nogroup when
// they run as nobody, and readable and searchable by everyone.
bool HandToPeer(const std::string& path);

// Waits until some socket of this namespace is bound to the local UDP port
// (or listens on the local TCP port), read from /proc/net; false after the
// time-out.
bool WaitForUdpPort(uint16_t port, int timeoutMs = 20000);
bool WaitForTcpListener(uint16_t port, int timeoutMs = 20000);

// A real peer (rsyslogd, snmptrapd, a mail server, ...) in the namespace: run
// as nobody when PeersRunAsNobody(), in `directory`, leading a process group
// of its own, with standard input from /dev/null and standard output and
// error in `output`. The destructor stops it (SIGTERM to the group, SIGKILL
// after a grace period) and reaps it.
class PeerProcess {
 public:
  PeerProcess() = default;
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // `argv[0]` is the program's path. `environment` entries are "NAME=VALUE"
  // or "NAME" (removed), on top of this process's environment.
  bool Start(const std::vector<std::string>& argv, const std::string& directory,
             const std::string& output, const std::vector<std::string>& environment = {});
  // Waits until it ends by itself; its exit status as Stop gives it, or -1
  // when it still runs after `timeoutMs` (or none was started).
  int Wait(int timeoutMs = 20000);
  // Stops it as the destructor does; its exit status (128 + signal when a
  // signal ended it), or -1 when none was running.
  int Stop(int graceMs = 5000);
  bool Running();
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;  // reaped; status_ holds its wait status
  int status_ = -1;
};

}  // namespace taudit_test
