// Helpers shared by the end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "rawclient.h"
#include "taudit/eventrecord.h"
#include "tessald_fixture.h"

// Starts a server or fails the test.
inline std::unique_ptr<TessaldFixture> StartServer(const TessaldFixtureOptions& options = {}) {
  auto f = TessaldFixture::Start(options);
  EXPECT_NE(f, nullptr) << "tessald did not start";
  return f;
}

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A connected client that has read its greeting.
inline bool Greeted(RawClient& c, uint16_t port, std::string* challenge = nullptr) {
  std::string text;
  return c.Connect(port) && c.ReadGreeting(&text, challenge);
}

// A client logged in with the challenge of ChallengeApp.
bool LoggedIn(RawClient& c, uint16_t port);

// A header for an event with only a component of `componentLength` bytes.
inline EventHeader ComponentOnly(uint32_t componentLength) {
  EventHeader h{};
  h.ComponentLength = componentLength;
  h.EventID = 0x000F0001;
  h.Severity = 7;
  return h;
}
