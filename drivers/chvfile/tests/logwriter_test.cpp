// The log's buffered output: whatever the sizes of the appends and wherever
// the drains fall, the file receives exactly the appended bytes in order;
// nothing reaches it before a buffer fills or a drain; a file that takes
// its bytes slowly holds the appender back instead of losing any; a failed
// write is reported once.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "logwriter.h"
#include "taudit/testsupport.h"

namespace {

using taudit_test::ReadFile;
using taudit_test::TempDir;

constexpr size_t kBuffer = LogWriter::kBufferBytes;

int OpenAppend(const std::string& path) { return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600); }

// Numbered lines, so that a lost, doubled or moved piece shows in the diff.
std::string Piece(size_t n, size_t length) {
  std::string text = std::to_string(n) + ":";
  while (text.size() + 1 < length) text += char('a' + n % 26);
  text += '\n';
  return text.substr(0, length);
}

struct Pattern {
  const char* name;
  std::vector<size_t> lengths;  // appended in turn, over and over
  size_t total;                 // bytes in all
  int drainEvery;               // a Drain after every n appends; 0 never
  bool inPlace = false;         // written into Window's room and committed where it has the room
};

class LogWriterOrder : public ::testing::TestWithParam<Pattern> {};

TEST_P(LogWriterOrder, TheFileHoldsExactlyWhatWasAppended) {
  TempDir dir;
  const std::string path = dir.File("log");
  const Pattern& p = GetParam();
  std::string expected;
  size_t placed = 0;
  {
    LogWriter writer;
    writer.SetFile(OpenAppend(path));
    size_t n = 0;
    while (expected.size() < p.total) {
      std::string piece = Piece(n, p.lengths[n % p.lengths.size()]);
      char* window = p.inPlace ? writer.Window(piece.size()) : nullptr;
      if (window != nullptr) {
        memcpy(window, piece.data(), piece.size());
        writer.Commit(piece.size());
        ++placed;
      } else {
        writer.Append(piece.data(), piece.size());
      }
      expected += piece;
      ++n;
      if (p.drainEvery != 0 && n % p.drainEvery == 0) {
        writer.Drain();
        ASSERT_EQ(ReadFile(path), expected) << "after drain " << n / p.drainEvery;
      }
    }
    writer.Drain();
    EXPECT_FALSE(writer.TakeFailure());
  }  // the writer's end closes the file
  EXPECT_EQ(ReadFile(path), expected);
  if (p.inPlace) {
    EXPECT_GT(placed, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Appends, LogWriterOrder,
    ::testing::Values(Pattern{"SmallRecords", {97, 301, 64}, 20 * kBuffer, 0},
                      Pattern{"RecordsLargerThanABuffer", {3 * kBuffer + 7, 11}, 14 * kBuffer, 0},
                      Pattern{"ExactlyOneBuffer", {kBuffer}, 9 * kBuffer, 0},
                      Pattern{"DrainsBetweenRecords", {250, 4000}, 6 * kBuffer, 7},
                      Pattern{"DrainAfterEveryRecord", {333}, kBuffer + 999, 1},
                      Pattern{"InPlaceBesideAppends", {97, 4096, 301, 5000, kBuffer + 1}, 20 * kBuffer, 0, true},
                      Pattern{"InPlaceWithDrains", {250, 4096}, 6 * kBuffer, 5, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogWriter, NothingReachesTheFileBeforeABufferFills) {
  TempDir dir;
  const std::string path = dir.File("log");
  LogWriter writer;
  writer.SetFile(OpenAppend(path));
  std::string part(kBuffer - 1, 'x');
  writer.Append(part.data(), part.size());
  EXPECT_EQ(ReadFile(path).size(), 0u);
  writer.Append("yz", 2);  // fills the buffer: it goes to the file (at the latest on a drain)
  writer.Drain();
  EXPECT_EQ(ReadFile(path), part + "yz");
}

// A roll: what was appended before the switch goes to the old file.
TEST(LogWriter, ANewFileGetsOnlyWhatFollowsTheSwitch) {
  TempDir dir;
  LogWriter writer;
  writer.SetFile(OpenAppend(dir.File("one")));
  std::string before = Piece(1, 3 * kBuffer / 2), after = Piece(2, 100);
  writer.Append(before.data(), before.size());
  writer.SetFile(OpenAppend(dir.File("two")));
  writer.Append(after.data(), after.size());
  writer.Stop();
  EXPECT_EQ(ReadFile(dir.File("one")), before);
  EXPECT_EQ(ReadFile(dir.File("two")), after);
}

// A pipe read slowly: every buffer is taken, the appender waits for the
// writer, and every byte arrives in order.
TEST(LogWriter, ASlowFileHoldsTheAppenderBackAndLosesNothing) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  std::string received;
  std::thread reader([&] {
    char chunk[4096];
    for (ssize_t n; (n = read(pipeEnds[0], chunk, sizeof chunk)) > 0;) {
      received.append(chunk, size_t(n));
      if (received.size() % 16 == 0) usleep(50);
    }
  });
  std::string expected;
  {
    LogWriter writer;
    writer.SetFile(pipeEnds[1]);
    for (size_t n = 0; expected.size() < (LogWriter::kBuffers + 4) * kBuffer; ++n) {
      std::string piece = Piece(n, 200 + n % 500);
      writer.Append(piece.data(), piece.size());
      expected += piece;
    }
  }  // drains, then closes the pipe's write end
  reader.join();
  close(pipeEnds[0]);
  EXPECT_EQ(received, expected);
}

TEST(LogWriter, AFailedWriteIsReportedOnce) {
  LogWriter writer;
  int fd = open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  writer.SetFile(fd);
  std::string text(2 * kBuffer + 5, 'f');
  writer.Append(text.data(), text.size());
  writer.Drain();
  EXPECT_TRUE(writer.TakeFailure());
  EXPECT_FALSE(writer.TakeFailure());
}

}  // namespace
