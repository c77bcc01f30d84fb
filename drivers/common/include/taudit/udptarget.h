// The datagram drivers' (syslog, SNMP traps) way to their receiver: the
// target address from a channel's setting and the channel's own UDP socket.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

// The target: `host` as a dotted IPv4 address, else the first IPv4 address of
// the host name through the thread-safe lookup, at `port`. 0, with *target
// unchanged, when the name has no address.
int DriverResolveTarget(const char* host, uint16_t port, sockaddr_in* target);

// A UDP socket bound to any local address, port 0 (*local receives the
// address asked for); the socket, or -1 when it cannot be made or bound.
int DriverOpenUdpSocket(sockaddr_in* local);
