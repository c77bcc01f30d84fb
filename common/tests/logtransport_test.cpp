// The buffered transport over a real socket pair: short reads, input held
// across calls, the exact 4440-byte send boundary, a peer that vanishes, the
// receive time-out and the stop flag.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "taudit/logtransport.h"

namespace {

std::atomic<int> gStop{0};
int StopFlag() { return gStop.load(); }

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_DFL);  // a raised SIGPIPE would end the test program
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    t_.Socket = fds_[0];
    t_.Stopping = StopFlag;
    gStop = 0;
  }
  void TearDown() override {
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  // What the peer can read now, without waiting.
  std::string PeerReadable() {
    std::string got;
    char buffer[8192];
    for (;;) {
      ssize_t n = recv(fds_[1], buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      got.append(buffer, size_t(n));
    }
    return got;
  }
  int fds_[2] = {-1, -1};
  LogTransport t_;
};

TEST_F(TransportTest, ReceiveExactAssemblesShortReads) {
  std::string message;
  for (int i = 0; i < 3000; ++i) message.push_back(char('a' + i % 26));
  std::thread writer([&] {
    for (char c : message) {
      ASSERT_EQ(write(fds_[1], &c, 1), 1);
      if (&c - message.data() < 20) usleep(1000);
    }
  });
  std::vector<char> got(message.size());
  ASSERT_EQ(TransportReceiveExact(&t_, got.data(), 7), 1);
  ASSERT_EQ(TransportReceiveExact(&t_, got.data() + 7, message.size() - 7), 1);
  writer.join();
  EXPECT_EQ(std::string(got.begin(), got.end()), message);
}

TEST_F(TransportTest, InputBeyondOneRequestIsKeptForTheNext) {
  std::string message(600, 'x');
  message += std::string(600, 'y');
  ASSERT_EQ(write(fds_[1], message.data(), message.size()), ssize_t(message.size()));
  char a[4], b[1196];
  ASSERT_EQ(TransportReceiveExact(&t_, a, sizeof a), 1);
  EXPECT_LE(t_.InputCount, LOG_INPUT_HELD_MAX);
  ASSERT_EQ(TransportReceiveExact(&t_, b, sizeof b), 1);
  EXPECT_EQ(std::string(a, 4) + std::string(b, sizeof b), message);
}

TEST_F(TransportTest, PeerThatVanishesMidMessageFailsTheReceive) {
  ASSERT_EQ(write(fds_[1], "abc", 3), 3);
  close(fds_[1]);
  fds_[1] = -1;
  char out[10];
  EXPECT_EQ(TransportReceiveExact(&t_, out, sizeof out), 0);
}

TEST_F(TransportTest, SilentPeerTimesOut) {
  TransportSetReceiveTimeout(&t_, 1);
  char out[1];
  EXPECT_EQ(TransportReceiveExact(&t_, out, 1), 0);
}

TEST_F(TransportTest, StopFlagFailsReceives) {
  ASSERT_EQ(write(fds_[1], "abc", 3), 3);
  gStop = 1;
  char out[3];
  EXPECT_EQ(TransportReceiveExact(&t_, out, 3), 0);
}

// Reply sizes around the output buffer: what leaves before the flush, and what after.
TEST_F(TransportTest, FullBufferLeavesAtOnceTheRestAtTheFlush) {
  struct Case {
    size_t bytes, beforeFlush;
  } cases[] = {{4439, 0}, {4440, 4440}, {4441, 4440}, {8880, 8880}, {8881, 8880}};
  for (const Case& c : cases) {
    std::string reply(c.bytes, 'r');
    ASSERT_EQ(TransportSendBuffered(&t_, reply.data(), reply.size()), 1);
    EXPECT_EQ(PeerReadable().size(), c.beforeFlush) << c.bytes;
    ASSERT_EQ(TransportFlush(&t_), 1);
    EXPECT_EQ(PeerReadable().size(), c.bytes - c.beforeFlush) << c.bytes;
    EXPECT_EQ(t_.OutputCount, 0u);
  }
}

TEST_F(TransportTest, PiecesGatherIntoOneSend) {
  ASSERT_EQ(TransportSendBuffered(&t_, "ab", 2), 1);
  ASSERT_EQ(TransportSendBuffered(&t_, "", 0), 1);
  ASSERT_EQ(TransportSendBuffered(&t_, "cd", 2), 1);
  EXPECT_EQ(PeerReadable(), "");
  ASSERT_EQ(TransportFlush(&t_), 1);
  EXPECT_EQ(PeerReadable(), "abcd");
  EXPECT_EQ(TransportSendBuffered(&t_, nullptr, 3), 0);
}

TEST_F(TransportTest, SendToVanishedPeerFailsWithoutSignal) {
  close(fds_[1]);
  fds_[1] = -1;
  ASSERT_EQ(TransportSendBuffered(&t_, "abc", 3), 1);
  EXPECT_EQ(TransportFlush(&t_), 0);
  std::string big(5000, 'b');
  EXPECT_EQ(TransportSendBuffered(&t_, big.data(), big.size()), 0);
}

TEST_F(TransportTest, StoppingDiscardsInsteadOfSending) {
  ASSERT_EQ(TransportSendBuffered(&t_, "abc", 3), 1);
  gStop = 1;
  std::string big(5000, 'b');
  EXPECT_EQ(TransportSendBuffered(&t_, big.data(), big.size()), 1);
  EXPECT_EQ(TransportFlush(&t_), 1);
  EXPECT_EQ(PeerReadable(), "");
}

}  // namespace
