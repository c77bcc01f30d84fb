// The client socket table: growth, the ownership rule (others shut down, the
// owner closes) and a growth that fails.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "serverstate.h"
#include "sockettable.h"

namespace {

struct Pair {
  int server = -1;  // the connection's socket, entered in the table
  int client = -1;  // the peer
};

class SocketTableTest : public ::testing::Test {
 protected:
  Pair Connect() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    pairs_.push_back({fds[0], fds[1]});
    return pairs_.back();
  }
  void TearDown() override {
    for (Pair& p : pairs_) {
      ClientSocketClose(p.server);
      close(p.client);
    }
    FreeClientSocketTable();
    SetClientSocketTableAllocator(nullptr);
    RefuseClients.store(0);
  }
  std::vector<Pair> pairs_;
};

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

bool PeerSeesEnd(int client) {
  char byte;
  return recv(client, &byte, 1, 0) == 0;
}

TEST_F(SocketTableTest, EndingAllConnectionsShutsDownButLeavesTheCloseToTheOwner) {
  // 120 clients make the table grow past 50 and 100 entries.
  for (int i = 0; i < 120; ++i) ASSERT_EQ(ClientSocketEnter(Connect().server), 1);
  EXPECT_EQ(ClientSocketCount(), 120);

  EXPECT_EQ(EndAllClientConnections(), 120);
  EXPECT_EQ(ClientSocketCount(), 0);
  for (const Pair& p : pairs_) {
    EXPECT_TRUE(PeerSeesEnd(p.client));
    // Still the owner's to close: a close here would let the number be reused
    // under the owner's feet.
    EXPECT_TRUE(IsOpen(p.server));
    char byte;
    EXPECT_EQ(recv(p.server, &byte, 1, 0), 0) << "the owner's next receive fails";
  }
}

TEST_F(SocketTableTest, RefusingClientsSetsTheFlagAndEndsEveryConnection) {
  Pair a = Connect(), b = Connect();
  ClientSocketEnter(a.server);
  ClientSocketEnter(b.server);
  RefuseClientConnections();
  EXPECT_EQ(RefuseClients.load(), 1);
  EXPECT_TRUE(PeerSeesEnd(a.client));
  EXPECT_TRUE(PeerSeesEnd(b.client));
}

TEST_F(SocketTableTest, TheOwnersCloseLeavesTheTableFirstAndFreesTheEntry) {
  Pair a = Connect(), b = Connect(), c = Connect();
  ClientSocketEnter(a.server);
  ClientSocketEnter(b.server);
  ClientSocketClose(a.server);
  EXPECT_FALSE(IsOpen(a.server));
  pairs_[0].server = -1;
  EXPECT_EQ(ClientSocketCount(), 1);
  ClientSocketEnter(c.server);  // takes the freed first entry
  EXPECT_EQ(EndAllClientConnections(), 2) << "no entry was appended";
  EXPECT_TRUE(IsOpen(b.server));
}

void* RefuseGrowth(void*, size_t) { return nullptr; }

TEST_F(SocketTableTest, AGrowthThatFailsKeepsTheEntriesAndRefusesTheNewSocket) {
  std::vector<int> entered;
  for (int i = 0; i < 49; ++i) {
    Pair p = Connect();
    ASSERT_EQ(ClientSocketEnter(p.server), 1);
  }
  SetClientSocketTableAllocator(RefuseGrowth);
  Pair extra = Connect();
  EXPECT_EQ(ClientSocketEnter(extra.server), 0);
  EXPECT_EQ(ClientSocketCount(), 49) << "the earlier entries are kept";
  EXPECT_EQ(EndAllClientConnections(), 49);
  for (int i = 0; i < 49; ++i) EXPECT_TRUE(PeerSeesEnd(pairs_[size_t(i)].client));
}

}  // namespace
