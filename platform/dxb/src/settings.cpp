// Settings and failure injection (see settings.h).
#include "settings.h"

#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <string_view>

#include "passwords.h"
#include "taudit/osl.h"

namespace dxb {
namespace {

unsigned NumberSetting(const char* name, unsigned fallback) {
  const char* text = getenv(name);
  if (!text || !*text) return fallback;
  size_t used = 0;
  uint32_t value = OSLStrToU32(text, 10, &used);
  return used == 0 ? fallback : value;
}

// One rule of TAUDIT_DXB_FAIL: which calls of one function fail.
struct Rule {
  bool Active = false;
  uint32_t First = 1;     // the first call that fails, counting from 1
  bool AndLater = true;   // every call from First on, or only that one
};

struct Injection {
  std::mutex Lock;  // guards the rules while they are re-read
  Rule Rules[3];
  std::atomic<uint32_t> Calls[3] = {0, 0, 0};
};

Injection& State() {
  static Injection state;
  return state;
}

int IndexOf(std::string_view name) {
  if (name == "DXBInit") return int(Injectable::Init);
  if (name == "DXBAuthenticate") return int(Injectable::Authenticate);
  if (name == "DXBCreateValueStruct") return int(Injectable::CreateValueStruct);
  return -1;
}

}  // namespace

Settings ReadSettings() {
  Settings s;
  const char* store = getenv("TAUDIT_DXB_STORE");
  s.StorePath = (store && *store) ? store : DEFAULT_STORE_PATH;
  s.BusyTimeoutMs = NumberSetting("TAUDIT_DXB_BUSY_TIMEOUT", DEFAULT_BUSY_TIMEOUT_MS);
  s.HashIterations = NumberSetting("TAUDIT_DXB_HASH_ITERATIONS", PASSWORD_DEFAULT_ITERATIONS);
  if (s.HashIterations < PASSWORD_MIN_ITERATIONS) s.HashIterations = PASSWORD_MIN_ITERATIONS;
  if (s.HashIterations > PASSWORD_MAX_ITERATIONS) s.HashIterations = PASSWORD_MAX_ITERATIONS;
  return s;
}

void ResetFailureInjection() {
  Injection& state = State();
  std::lock_guard<std::mutex> hold(state.Lock);
  for (Rule& r : state.Rules) r = Rule{};
  for (auto& c : state.Calls) c.store(0);
  const char* text = getenv("TAUDIT_DXB_FAIL");
  std::string_view list = text ? text : "";
  while (!list.empty()) {
    size_t end = list.find(',');
    std::string_view entry = list.substr(0, end);
    list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
    Rule rule;
    rule.Active = true;
    size_t at = entry.find('@');
    if (at != std::string_view::npos) {
      std::string_view count = entry.substr(at + 1);
      rule.AndLater = !count.empty() && count.back() == '+';
      if (rule.AndLater) count.remove_suffix(1);
      size_t used = 0;
      rule.First = OSLStrToU32(count, 10, &used);
      if (used == 0 || used != count.size() || rule.First == 0) continue;
      entry = entry.substr(0, at);
    }
    int index = IndexOf(entry);
    if (index >= 0) state.Rules[index] = rule;
  }
}

bool InjectFailure(Injectable call) {
  static std::once_flag first;
  std::call_once(first, ResetFailureInjection);
  Injection& state = State();
  int index = int(call);
  uint32_t number = state.Calls[index].fetch_add(1) + 1;
  std::lock_guard<std::mutex> hold(state.Lock);
  const Rule& rule = state.Rules[index];
  if (!rule.Active) return false;
  return rule.AndLater ? number >= rule.First : number == rule.First;
}

}  // namespace dxb
