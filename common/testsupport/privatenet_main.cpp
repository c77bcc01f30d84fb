// The main of every test program whose tests reach peers or send datagrams:
// the process enters its private network namespace before GoogleTest (or
// anything else) starts a thread. When it cannot, the program runs no test
// and fails with the reason, so every test of it fails (none is skipped);
// listing the tests still works.
#include <stdio.h>

#include <string>

#include <gtest/gtest.h>

#include "taudit/privatenet.h"

int main(int argc, char** argv) {
  std::string error;
  bool entered = taudit_test::EnterPrivateNetwork(&error);
  testing::InitGoogleTest(&argc, argv);
  if (!entered && !GTEST_FLAG_GET(list_tests)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  return RUN_ALL_TESTS();
}
