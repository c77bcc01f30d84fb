// The main of every test program whose tests reach peers or send datagrams:
// the process enters its private network namespace before GoogleTest (or
// anything else) starts a thread. When it cannot, every test of the program
// fails with the reason; none is skipped.
#include <stdio.h>

#include <string>

#include <gtest/gtest.h>

#include "taudit/privatenet.h"

namespace {

class NoPrivateNetwork : public testing::Environment {
 public:
  explicit NoPrivateNetwork(std::string reason) : reason_(std::move(reason)) {}
  void SetUp() override { GTEST_FAIL() << reason_; }

 private:
  std::string reason_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  bool entered = taudit_test::EnterPrivateNetwork(&error);
  testing::InitGoogleTest(&argc, argv);
  if (!entered) {
    fprintf(stderr, "%s\n", error.c_str());
    testing::AddGlobalTestEnvironment(new NoPrivateNetwork(error));
  }
  return RUN_ALL_TESTS();
}
