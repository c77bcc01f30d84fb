// The target address and UDP socket of a datagram driver (see udptarget.h).
#include "taudit/udptarget.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "taudit/osl.h"

int DriverResolveTarget(const char* host, uint16_t port, sockaddr_in* target) {
  if (host == nullptr) return 0;
  in_addr address{};
  if (inet_pton(AF_INET, host, &address) != 1 && !OSLLookupHostIPv4(host, &address.s_addr)) return 0;
  *target = sockaddr_in{};
  target->sin_family = AF_INET;
  target->sin_port = htons(port);
  target->sin_addr = address;
  return 1;
}

int DriverOpenUdpSocket(sockaddr_in* local) {
  *local = sockaddr_in{};
  local->sin_family = AF_INET;
  local->sin_port = 0;
  local->sin_addr.s_addr = htonl(INADDR_ANY);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<const sockaddr*>(local), sizeof *local) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}
