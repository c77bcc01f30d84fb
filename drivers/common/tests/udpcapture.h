// The test's own receiver for the datagram drivers: a UDP socket bound to
// 127.0.0.1 on the driver's fixed port inside the test's private network
// namespace, from which each datagram is taken whole.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

class UdpCapture {
 public:
  explicit UdpCapture(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~UdpCapture() { close(fd_); }
  UdpCapture(const UdpCapture&) = delete;
  UdpCapture& operator=(const UdpCapture&) = delete;

  bool Bound() const { return bound_; }
  // The next datagram, or nothing after the time-out.
  std::optional<std::string> Next(int timeoutMs = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return std::nullopt;
    char buffer[65536];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, size_t(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// The send steps a datagram driver's ProcessEvent may meet, and its result
// for each: 1 only when the whole datagram was taken.
using DatagramSend = ssize_t (*)(int socket, const void* bytes, size_t length, const sockaddr_in* target);
struct DatagramSendCase {
  const char* name;
  DatagramSend send;
  int result;
};
inline constexpr DatagramSendCase kDatagramSendCases[] = {
    {"whole", [](int, const void*, size_t length, const sockaddr_in*) { return ssize_t(length); }, 1},
    {"one byte short", [](int, const void*, size_t length, const sockaddr_in*) { return ssize_t(length) - 1; }, 0},
    {"nothing", [](int, const void*, size_t, const sockaddr_in*) { return ssize_t(0); }, 0},
    {"error", [](int, const void*, size_t, const sockaddr_in*) { return ssize_t(-1); }, 0},
};
