// The client socket table (see sockettable.h for the ownership rule).
#include "sockettable.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "serverstate.h"

std::mutex ClientSocketTableLock;

namespace {

constexpr int kGrowth = 50;

// All guarded by ClientSocketTableLock.
int* Sockets = nullptr;
int Used = 0;      // entries handed out so far, free ones (-1) included
int Capacity = 0;
void* (*Reallocate)(void*, size_t) = realloc;

}  // namespace

int ClientSocketEnter(int socket) {
  std::lock_guard<std::mutex> hold(ClientSocketTableLock);
  for (int i = 0; i < Used; ++i) {
    if (Sockets[i] == -1) {
      Sockets[i] = socket;
      return 1;
    }
  }
  if (Used + 1 >= Capacity) {
    void* grown = Reallocate(Sockets, sizeof(int) * size_t(Capacity + kGrowth));
    if (grown == nullptr) return 0;
    Sockets = static_cast<int*>(grown);
    Capacity += kGrowth;
  }
  Sockets[Used++] = socket;
  return 1;
}

void ClientSocketClose(int socket) {
  if (socket < 0) return;
  {
    std::lock_guard<std::mutex> hold(ClientSocketTableLock);
    for (int i = 0; i < Used; ++i)
      if (Sockets[i] == socket) Sockets[i] = -1;
  }
  close(socket);
}

int EndAllClientConnections() {
  std::lock_guard<std::mutex> hold(ClientSocketTableLock);
  for (int i = 0; i < Used; ++i) {
    if (Sockets[i] != -1) shutdown(Sockets[i], SHUT_RDWR);
    Sockets[i] = -1;
  }
  return Used;
}

void RefuseClientConnections() {
  RefuseClients.store(1);
  EndAllClientConnections();
}

int ClientSocketCount() {
  std::lock_guard<std::mutex> hold(ClientSocketTableLock);
  int count = 0;
  for (int i = 0; i < Used; ++i) count += Sockets[i] != -1;
  return count;
}

void FreeClientSocketTable() {
  std::lock_guard<std::mutex> hold(ClientSocketTableLock);
  free(Sockets);
  Sockets = nullptr;
  Used = Capacity = 0;
}

void SetClientSocketTableAllocator(void* (*reallocate)(void*, size_t)) {
  std::lock_guard<std::mutex> hold(ClientSocketTableLock);
  Reallocate = reallocate ? reallocate : realloc;
}
