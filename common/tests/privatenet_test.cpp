// The private network namespace that tests with real peers run in: loopback
// up, privileged ports open to peers running as nobody, nothing resolvable
// beyond the machine, and peers stopped whatever they do.
#include "taudit/privatenet.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "taudit/testsupport.h"

using namespace taudit_test;

namespace {

// A UDP socket bound to 127.0.0.1:port, closed with the object.
struct UdpSocket {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ~UdpSocket() { close(fd); }
};

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool WaitForText(const std::string& path, const std::string& text, int timeoutMs = 20000) {
  for (int waited = 0; waited < timeoutMs; waited += 20) {
    if (ReadFile(path).find(text) != std::string::npos) return true;
    usleep(20000);
  }
  return false;
}

}  // namespace

TEST(PrivateNetwork, LoopbackUpAndEveryPortOpenInsideOnly) {
  ASSERT_TRUE(InPrivateNetwork()) << PrivateNetworkError();
  EXPECT_EQ(ReadFile("/proc/sys/net/ipv4/ip_unprivileged_port_start"), "0\n");

  UdpSocket receiver, sender;
  sockaddr_in address = Loopback(514);
  ASSERT_EQ(bind(receiver.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_TRUE(WaitForUdpPort(514, 0));
  ASSERT_EQ(sendto(sender.fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&address), sizeof address), 4);
  char buffer[16];
  EXPECT_EQ(recv(receiver.fd, buffer, sizeof buffer, 0), 4);

  // Nothing but loopback: no resolver and no route leave the namespace.
  addrinfo* found = nullptr;
  EXPECT_NE(getaddrinfo("no-such-host.invalid", nullptr, nullptr, &found), 0);
  if (found) freeaddrinfo(found);
  UdpSocket outward;
  sockaddr_in away{};
  away.sin_family = AF_INET;
  away.sin_port = htons(9);
  inet_pton(AF_INET, "192.0.2.1", &away.sin_addr);
  EXPECT_LT(sendto(outward.fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&away), sizeof away), 0);
}

TEST(PrivateNetwork, PeersRunInTheirFolderAsNobodyWhenRoot) {
  TempDir dir;
  ASSERT_TRUE(HandToPeer(dir.Path()));
  PeerProcess peer;
  ASSERT_TRUE(peer.Start({"/bin/sh", "-c", "id -u; pwd; touch made"}, dir.Path(), dir.File("out")));
  EXPECT_EQ(peer.Wait(), 0);
  std::string expected = (PeersRunAsNobody() ? "65534\n" : "0\n") + dir.Path() + "\n";
  EXPECT_EQ(ReadFile(dir.File("out")), expected);
  EXPECT_TRUE(FileExists(dir.File("made")));
  EXPECT_EQ(peer.Stop(), -1);  // nothing left to stop
}

TEST(PrivateNetwork, StopEndsAPeerThatIgnoresTerminationWithItsChildren) {
  TempDir dir;
  ASSERT_TRUE(HandToPeer(dir.Path()));
  PeerProcess peer;
  ASSERT_TRUE(peer.Start({"/bin/sh", "-c", "trap '' TERM; sleep 1000 & echo $! > child; wait"}, dir.Path(),
                         dir.File("out")));
  ASSERT_TRUE(WaitForText(dir.File("child"), "\n"));
  pid_t child = std::stoi(ReadFile(dir.File("child")));
  EXPECT_TRUE(peer.Running());
  EXPECT_EQ(peer.Stop(200), 128 + SIGKILL);
  // The orphaned child is killed with the group; it is gone once init reaps it.
  bool gone = false;
  for (int waited = 0; waited < 20000 && !gone; waited += 20) {
    gone = kill(child, 0) != 0 || ReadFile("/proc/" + std::to_string(child) + "/stat").find(") Z") !=
                                      std::string::npos;
    if (!gone) usleep(20000);
  }
  EXPECT_TRUE(gone);
}

// A real peer on a privileged port: rsyslogd as nobody on 127.0.0.1:514
// with its configuration and work folder in the test's folder.
TEST(PrivateNetwork, RealPeerOnAPrivilegedPort) {
  TempDir dir;
  ASSERT_TRUE(HandToPeer(dir.Path()));
  WriteFile(dir.File("rsyslog.conf"), "global(workDirectory=\"" + dir.Path() + "\")\n" +
                                          "module(load=\"imudp\")\n"
                                          "input(type=\"imudp\" address=\"127.0.0.1\" port=\"514\")\n"
                                          "*.* action(type=\"omfile\" file=\"" +
                                          dir.File("out.log") + "\")\n");
  PeerProcess rsyslog;
  ASSERT_TRUE(rsyslog.Start({"/usr/sbin/rsyslogd", "-n", "-iNONE", "-f", dir.File("rsyslog.conf")}, dir.Path(),
                            dir.File("rsyslog.out")));
  ASSERT_TRUE(WaitForUdpPort(514)) << ReadFile(dir.File("rsyslog.out"));
  UdpSocket sender;
  sockaddr_in address = Loopback(514);
  std::string message = "<13>Mar  5 09:07:03 127.0.0.1 nstest: through the namespace";
  ASSERT_EQ(sendto(sender.fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&address),
                   sizeof address),
            static_cast<ssize_t>(message.size()));
  EXPECT_TRUE(WaitForText(dir.File("out.log"), "through the namespace")) << ReadFile(dir.File("rsyslog.out"));
}
