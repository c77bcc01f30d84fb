// The keyed entries of TAuditConfiguration.
#include <gtest/gtest.h>

#include "configuration.h"

namespace {

TEST(ConfigurationEntries, KeysValuesAndTheirOrder) {
  struct Case {
    const char* why;
    std::vector<std::string> entries;
    uint32_t port, secondary, heartbeat;
    int secure;
  } cases[] = {
      {"none: the defaults", {}, 289, 0, 10, 0},
      {"lower-case key", {"serverport:300"}, 300, 0, 10, 0},
      {"later entry wins", {"ServerPort: 300", "SERVERPORT: 301"}, 301, 0, 10, 0},
      {"secondary 0 means none", {"SecondaryServerPort: 0"}, 289, 0, 10, 0},
      {"secure with any rest", {"Secure: no"}, 289, 0, 10, 1},
      {"blanks skipped, reading stops at a non-digit", {"HeartbeatInterval:   25s"}, 289, 0, 25, 0},
      {"no digits give 0", {"ServerPort: x"}, 0, 0, 10, 0},
      {"key without its colon is no key", {"ServerPort 300", "Secure"}, 289, 0, 10, 0},
      {"a huge number saturates", {"SecondaryServerPort: 99999999999999"}, 289, 4294967295u, 10, 0},
      {"a value that begins with no key", {"Port: 1", " ServerPort: 2"}, 289, 0, 10, 0},
  };
  for (const Case& c : cases) {
    ServerConfiguration config;
    for (const std::string& e : c.entries) ApplyConfigurationEntry(e, &config);
    EXPECT_EQ(config.ServerPort, c.port) << c.why;
    EXPECT_EQ(config.SecondaryServerPort, c.secondary) << c.why;
    EXPECT_EQ(config.HeartbeatInterval, c.heartbeat) << c.why;
    EXPECT_EQ(config.Secure, c.secure) << c.why;
  }
}

}  // namespace
