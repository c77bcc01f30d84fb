// Helpers shared by the end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rawclient.h"
#include "taudit/eventrecord.h"
#include "taudit/logprotocol.h"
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

// tessald's output as lines (each ends with CR LF; a last one without is left out).
inline std::vector<std::string> Lines(const std::string& output) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = output.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(output.substr(start, end - start));
  return lines;
}

// A connected client that has read its greeting.
inline bool Greeted(RawClient& c, uint16_t port, std::string* challenge = nullptr) {
  std::string text;
  return c.Connect(port) && c.ReadGreeting(&text, challenge);
}

// A client logged in with the challenge of ChallengeApp.
inline bool LoggedIn(RawClient& c, uint16_t port) {
  std::string challenge;
  if (!Greeted(c, port, &challenge)) return false;
  char hex[33];
  ChallengeResponse(challenge, "sesame", hex);
  return c.Login(LOGP_MODE_CHALLENGE, "ChallengeApp", hex) == 1;
}

// A header for an event with only a component of `componentLength` bytes.
inline EventHeader ComponentOnly(uint32_t componentLength) {
  EventHeader h{};
  h.ComponentLength = componentLength;
  h.EventID = 0x000F0001;
  h.Severity = 7;
  return h;
}

// A 'V' request for an event with the component "Test", the given ID,
// severity and text1 (and further flags, such as EVF_SYNCHRONOUS).
inline std::string TextEvent(uint32_t eventID, uint32_t severity, const std::string& text1, uint32_t flags = 0) {
  EventHeader h = ComponentOnly(5);
  h.EventID = eventID;
  h.Severity = severity;
  h.Flags = EVF_TEXT1 | flags;
  h.Text1Length = uint32_t(text1.size() + 1);
  return EventRequest(LOGP_REQ_EVENT, h, std::string("Test\0", 5) + text1 + std::string(1, '\0'));
}

// Text1 of an event a test channel saw ("" without one).
inline std::string Text1Of(const TestDriverCall& call) {
  EventHeader h = call.Header();
  if (!(h.Flags & EVF_TEXT1)) return "";
  uint32_t at = h.ComponentLength + h.OriginatorLength + h.TargetLength + h.SubTargetLength;
  return call.PayloadText(at, h.Text1Length);
}
