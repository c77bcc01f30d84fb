// The console log line, the own-address lookup, the 32-bit conversions and
// the bounded copy.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "taudit/osl.h"

namespace {

// Runs `body` in a child whose standard output is a pipe, and kills the child
// with SIGKILL right after it: what reaches the pipe is what was flushed.
template <typename Body>
std::string StdoutOfKilledChild(Body body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    body();
    raise(SIGKILL);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

TEST(OSLLogLine, OneLetterTitleAndOneNumber) {
  EXPECT_EQ(StdoutOfKilledChild([] { OSLError("T", "%d", 5); }), "T: 5\r\n");
}

TEST(OSLLogLine, DebugWritesTheSameBytesAndEveryLineSurvivesSigkill) {
  std::string out = StdoutOfKilledChild([] {
    OSLDebug("Tessal Audit", "Shutting down %s", "now");
    OSLError("Tessal Audit", "%s", "");
  });
  EXPECT_EQ(out, "Tessal Audit: Shutting down now\r\nTessal Audit: \r\n");
}

TEST(OSLHostAddress, UnresolvableNameFallsBackToLoopback) {
  uint32_t a = OSLResolveHostIPv4("no-such-host.invalid");
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&a);
  EXPECT_EQ(b[0], 127);
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(b[2], 0);
  EXPECT_EQ(b[3], 1);
  EXPECT_EQ(OSLResolveHostIPv4(nullptr), a);
}

TEST(OSLHostAddress, DottedNameResolvesToItsBytesInOrder) {
  uint32_t a = OSLResolveHostIPv4("10.1.2.3");
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&a);
  EXPECT_EQ(b[0], 10);
  EXPECT_EQ(b[3], 3);
  EXPECT_NE(OSLGetHostIPAddress(), 0u);
}

struct U32Case {
  const char* text;
  int base;
  uint32_t value;
  size_t consumed;
};

const U32Case kUnsigned32Conversions[] = {
    {"", 10, 0, 0},
    {"abc", 10, 0, 0},
    {"   42xyz", 10, 42, 5},
    {"\t+7", 10, 7, 3},
    {"00000000000000000012", 10, 12, 20},
    {"4294967295", 10, 4294967295u, 10},
    {"4294967296", 10, 4294967295u, 10},
    {"99999999999999999999", 10, 4294967295u, 20},
    {"-1", 10, 4294967295u, 2},
    {"-4294967295", 10, 1, 11},
    {"-4294967296", 10, 4294967295u, 11},
    {"  -", 10, 0, 0},
    {"1F", 16, 0x1F, 2},
    {"0x1f!", 16, 0x1F, 4},
    {"0X10001 text", 16, 0x10001, 7},
    {"0x", 16, 0, 1},
    {"0xg", 16, 0, 1},
    {"fffffffff", 16, 0xFFFFFFFFu, 9},
    {"0x10", 0, 16, 4},
    {"010", 0, 8, 3},
    {"10", 0, 10, 2},
};

TEST(OSLStrToU32, BehavesAsTheStandardConversionOn32Bits) {
  for (const U32Case& c : kUnsigned32Conversions) {
    size_t consumed = 99;
    EXPECT_EQ(OSLStrToU32(c.text, c.base, &consumed), c.value) << '"' << c.text << '"';
    EXPECT_EQ(consumed, c.consumed) << '"' << c.text << '"';
  }
}

struct I32Case {
  const char* text;
  int32_t value;
};

const I32Case kSigned32Conversions[] = {
    {"2147483647", 2147483647},  {"2147483648", 2147483647},   {"99999999999", 2147483647},
    {"-2147483648", INT32_MIN},  {"-2147483649", INT32_MIN},   {"  -12ab", -12},
    {"x", 0},                    {"+0009", 9},
};

TEST(OSLStrToI32, SaturatesAtThe32BitLimits) {
  for (const I32Case& c : kSigned32Conversions)
    EXPECT_EQ(OSLAtoI32(c.text), c.value) << '"' << c.text << '"';
}

TEST(OSLStrToU32, ReadsOnlyWithinTheGivenField) {
  // A fixed-width field of a longer value: the digits after it are not read.
  std::string value = "00000000000000000042999";
  EXPECT_EQ(OSLStrToU32(std::string_view(value).substr(0, 20), 10), 42u);
}

TEST(OSLCopyText, CutsToTheFieldAndTerminates) {
  char field[4];
  EXPECT_EQ(OSLCopyText(field, "abcdef"), 3u);
  EXPECT_STREQ(field, "abc");
  EXPECT_EQ(OSLCopyText(field, "ab"), 2u);
  EXPECT_STREQ(field, "ab");
  EXPECT_EQ(OSLCopyText(field, 0, "x"), 0u);
}

}  // namespace
