// The bounds on connections that have not logged in, as tessald runs without
// their settings: the first phase ends 60 seconds after the accept, a send
// waits at most 60 seconds, and a quarter of the descriptor limit may wait
// for their login. (The end-to-end tests shorten the deadline to see it act.)
#include <stdlib.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "connection.h"

namespace {

TEST(FirstPhaseSettings, DefaultsWithoutTheSettings) {
  // Each is read once, at its first use: nothing here has used them yet.
  unsetenv("TAUDIT_FIRST_PHASE_DEADLINE");
  unsetenv("TAUDIT_SEND_TIMEOUT");
  unsetenv("TAUDIT_FIRST_PHASE_MAX");
  EXPECT_EQ(FirstPhaseDeadlineSeconds(), 60);
  EXPECT_EQ(SendTimeoutSeconds(), 60);
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur <= (1u << 20) && files.rlim_cur >= 8) {
    EXPECT_EQ(FirstPhaseMax(), int(files.rlim_cur / 4));
  }
}

}  // namespace
