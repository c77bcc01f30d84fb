// TAUDIT_QUILLON_FAIL, read once; see failures.h.
#include "failures.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace quillon {

namespace {

// Lets environment variables steer the host calls: errors to inject, a delay for lookups and a log
// of registrations. Each variable is read on first use and kept, so later changes to it have no
// effect. Injection depends on call history, as each rule counts the calls it matches under one
// lock shared by all threads.
struct Rule {
  std::string Call;
  bool AnyType = true;
  uint32_t Type = 0;
  unsigned long From = 1;
  bool Onward = true;  // no "@N": every call; "@N+": from N on; "@N": only N
  int Code = -632;
  unsigned long Count = 0;
};

std::mutex gLock;  // guards the rules and their counts
std::vector<Rule>* gRules = nullptr;

// The caller must hold gLock, since the first call builds the list. Suffixes are cut from the end
// inwards, "=", then "@", then ":", leaving the bare call name: "HCXLogout:5@2+=-7" gives type 5,
// from the 2nd call onward, code -7.
std::vector<Rule>& Rules() {
  if (gRules) return *gRules;
  gRules = new std::vector<Rule>();
  const char* text = getenv("TAUDIT_QUILLON_FAIL");
  std::string all = text ? text : "";
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find(',', start);
    if (end == std::string::npos) end = all.size();
    std::string entry = all.substr(start, end - start);
    start = end + 1;
    Rule rule;
    size_t eq = entry.find('=');
    if (eq != std::string::npos) {
      rule.Code = atoi(entry.c_str() + eq + 1);
      entry.resize(eq);
    }
    size_t at = entry.find('@');
    if (at != std::string::npos) {
      std::string n = entry.substr(at + 1);
      rule.Onward = !n.empty() && n.back() == '+';
      rule.From = strtoul(n.c_str(), nullptr, 10);
      entry.resize(at);
    }
    size_t colon = entry.find(':');
    if (colon != std::string::npos) {
      rule.AnyType = false;
      rule.Type = uint32_t(strtoul(entry.c_str() + colon + 1, nullptr, 10));
      entry.resize(colon);
    }
    rule.Call = entry;
    // Drops entries without a call name, such as the one between two commas.
    if (!rule.Call.empty()) gRules->push_back(rule);
  }
  return *gRules;
}

}  // namespace

int InjectedFailure(const char* call, uint32_t type) {
  std::lock_guard<std::mutex> lock(gLock);
  for (Rule& rule : Rules()) {
    if (rule.Call != call || (!rule.AnyType && rule.Type != type)) continue;
    unsigned long n = ++rule.Count;
    // A rule that matches but is not due lets the search go on, while the first due one ends it,
    // so rules after it do not count this call. With "@2" the first call passes, the second fails
    // and the third passes.
    if (rule.Onward ? n >= rule.From : n == rule.From) return rule.Code;
  }
  return 0;
}

void LookupDelay() {
  static const unsigned delayMs = [] {
    const char* text = getenv("TAUDIT_QUILLON_LOOKUP_DELAY_MS");
    return text ? unsigned(strtoul(text, nullptr, 10)) : 0u;
  }();
  if (delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
}

void LogRegistration(const char* what, int priority, uint32_t type, int result) {
  static std::mutex lock;  // guards the log file
  static FILE* log = [] {
    const char* path = getenv("TAUDIT_QUILLON_REGISTRATION_LOG");
    return path && *path ? fopen(path, "a") : nullptr;
  }();
  // Without a path, or when the file could not be opened, logging stays off for the life of the
  // process.
  if (log == nullptr) return;
  std::lock_guard<std::mutex> guard(lock);
  fprintf(log, "%s %d %u %d\n", what, priority, type, result);
  fflush(log);
}

}  // namespace quillon
