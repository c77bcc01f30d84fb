// The audited-event configuration: the start-up read of TAuditInstrumentation
// on the server's own entry, the rows the switches force on, and the monitor
// thread that re-applies the attribute whenever the entry's Revision changes.
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/select.h>

#include <string_view>

#include "quilinst.h"

namespace {

constexpr int kTransactionTypes[] = {HVX_END_NAMEBASE_TRANSACTION, HVX_BEGIN_NAMEBASE_TRANSACTION};

// The revision ReadConfiguration read right before the configuration, for the
// monitor's baseline (written before the monitor thread starts).
bool gHaveStartupRevision = false;
uint32_t gStartupRevision = 0;

const char16_t kInstrumentation[] = u"TAuditInstrumentation";
const char16_t kRevision[] = u"Revision";

struct Request {
  const char16_t* Names[2];
  HCXReadRequest Read{};
  explicit Request(const char16_t* name) : Names{name, nullptr} { Read.AttributeNames = Names; }
};

bool Same(std::string_view a, const char* b) {
  return b != nullptr && a.size() == strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

std::string_view ValueText(const HCXValueRecord* value) {
  if (value == nullptr || value->Data == nullptr) return {};
  const char* text = static_cast<const char*>(value->Data);
  return std::string_view(text, strnlen(text, value->DataSize));
}

int RowOfName(const char* name) {
  for (int i = 0; i < SUBSCRIBED_EVENT_ROWS; ++i)
    if (strcmp(SubscribedEvents[i].Name, name) == 0) return i;
  return -1;
}

bool IsTransactionRow(int row) {
  for (int type : kTransactionTypes)
    if (SubscribedEvents[row].Type == type) return true;
  return false;
}

// The forced rows for the given switch values (index as in SwitchTable).
template <typename Want>
void ForcedRows(const int* switches, Want want) {
  auto on = [&](const int* s) {
    for (int i = 0; i < SWITCH_COUNT; ++i)
      if (SwitchTable[i].Value == s) return switches[i] != 0;
    return false;
  };
  if (on(&DSModifyEntry)) want(RowOfName("DSModifyEntry"));
  if (on(&DSAddMember) || on(&DSEnableLogin) || on(&DSDisableLogin) || on(&DSChgPass) || on(&DSChangeACL) ||
      on(&DSDetectIntruder) || on(&DSLoginFailed))
    want(RowOfName("DSAddValue"));
  if (on(&DSDeleteMember) || on(&DSChangeACL)) want(RowOfName("DSDeleteValue"));
  if (on(&DSLogout) || on(&DSChangeConnState)) want(RowOfName("DSChangeConnState"));
}

void CurrentSwitches(int* out) {
  for (int i = 0; i < SWITCH_COUNT; ++i) out[i] = RelaxedLoad(*SwitchTable[i].Value);
}

// Matches one value against the rows and switches: `subscribe` for each row
// it names, `set` for the switch it names.
template <typename Subscribe, typename Set>
void MatchValue(std::string_view value, Subscribe subscribe, Set set) {
  for (int i = 0; i < SUBSCRIBED_EVENT_ROWS; ++i)
    if (Same(value, SubscribedEvents[i].Name) || Same(value, SubscribedEvents[i].Category)) subscribe(i);
  for (int i = 0; i < SWITCH_COUNT; ++i)
    if (Same(value, SwitchTable[i].Name)) set(i);
}

int ReadConfigCallback(int, const HCXValueRecord* value, void* state) {
  int* seen = static_cast<int*>(state);
  if (*seen == 0) {
    *seen = 1;
    for (int i = 0; i < SUBSCRIBED_EVENT_ROWS; ++i) RelaxedStore(SubscribedEvents[i].Subscribed, IsTransactionRow(i));
    for (const SwitchEntry& s : SwitchTable) RelaxedStore(*s.Value, 0);
  }
  MatchValue(
      ValueText(value), [](int row) { RelaxedStore(SubscribedEvents[row].Subscribed, 1); },
      [](int s) {
        RelaxedStore(*SwitchTable[s].Value, 1);
        if (SwitchTable[s].Value == &DSInlineEvents) RegisterPriority = HSX_PRIORITY_INLINE;
      });
  return 0;
}

int ReadConfigMonitorCallback(int, const HCXValueRecord* value, void*) {
  MatchValue(
      ValueText(value), [](int row) { ConfigData.Wanted[row] = 1; },
      [](int s) {
        if (s < STAGED_SWITCH_COUNT) ConfigData.Switches[s] = 1;
      });
  return 0;
}

// The first 32-bit word of the entry's Revision.
int ReadRevision(HCXContext context, uint32_t& revision) {
  Request request(kRevision);
  alignas(8) uint8_t buffer[HCX_READ_BUFFER_BYTES];
  uint32_t count = 0;
  int error = HCXReadToBuffer(context, &request.Read, HCX_INFO_VALUES, 0, sizeof buffer, buffer, &count);
  if (error != 0) return error;
  if (count == 0) return QUIL_ERR_NO_SUCH_VALUE;
  const void* data = HVXRecordPointer(buffer, sizeof buffer, offsetof(HCXValueRecord, Data));
  const uint8_t* start = buffer;
  const uint8_t* at = static_cast<const uint8_t*>(data);
  // The data lies inside the buffer the host filled.
  if (at < start || at + 4 > start + sizeof buffer) return QUIL_ERR_INVALID_REQUEST;
  revision = LoadLE32(at);
  return 0;
}

void SetUpContext(HCXContext context) {
  HCXSetContextFlags(context, 0, HCX_CONTEXT_FLAGS);
  HCXSetContextBaseDN(context, nullptr, HCXSlashDelims);
}

// Sleeps up to `seconds` in one-second steps, leaving early once Exiting is set.
void PollSleep(unsigned seconds) {
  for (unsigned i = 0; i < seconds && !std::atomic_ref<int>(Exiting).load(); ++i) {
    struct timeval second = {1, 0};
    select(0, nullptr, nullptr, nullptr, &second);
  }
}

unsigned PollSeconds() {
  const char* text = getenv("TAUDIT_QUILINST_POLL_SECONDS");
  if (text == nullptr || *text == '\0') return 300;
  unsigned long value = strtoul(text, nullptr, 10);
  return value >= 1 && value <= 86400 ? unsigned(value) : 300;
}

// Monitor step 6: the wanted rows registered, the others withdrawn, in table order.
void ApplyStaged() {
  for (int i = 0; i < SUBSCRIBED_EVENT_ROWS; ++i)
    if (IsTransactionRow(i)) ConfigData.Wanted[i] = 1;
  int staged[SWITCH_COUNT] = {};
  for (int i = 0; i < STAGED_SWITCH_COUNT; ++i) staged[i] = ConfigData.Switches[i];
  ForcedRows(staged, [](int row) {
    if (row >= 0) ConfigData.Wanted[row] = 1;
  });
  for (int i = 0; i < STAGED_SWITCH_COUNT; ++i) RelaxedStore(*SwitchTable[i].Value, staged[i]);
  for (int i = 0; i < SUBSCRIBED_EVENT_ROWS; ++i) {
    SubscribedEvent& row = SubscribedEvents[i];
    bool registered = RelaxedLoad(row.Subscribed) != 0;
    if (ConfigData.Wanted[i] && !registered) {
      int error = HSXRegisterForEvent(ModuleHandle, RegisterPriority, uint32_t(row.Type), 0, EventHandler);
      if (error == 0) RelaxedStore(row.Subscribed, 1);
      else PrintMessage(MSG_REGISTER_FAILED, error, row.Type);
    } else if (!ConfigData.Wanted[i] && registered) {
      HSXUnRegisterForEvent(RegisterPriority, uint32_t(row.Type), EventHandler);
      RelaxedStore(row.Subscribed, 0);
    }
  }
}

}  // namespace

int ReadConfiguration() {
  HCXContext context = HCX_NO_CONTEXT;
  if (HCXCreateContext(ModuleHandle, &context) != 0) return 0;
  SetUpContext(context);
  int error = HSXLoginAsServer(context);
  if (error == 0) error = HCXGetServerName(context, ServerDN, 0, 0, 0);
  if (error == 0) error = HCXResolveName(context, HCX_RESOLVE_DOTTED, ServerDN);
  if (error == 0) error = HCXAuthenticateConnection(context);
  if (error == 0) {
    // The monitor starts from the revision that this configuration belongs to.
    uint32_t revision = 0;
    gHaveStartupRevision = ReadRevision(context, revision) == 0;
    gStartupRevision = revision;
    Request request(kInstrumentation);
    int state = 0;
    error = HCXReadToCB(context, &request.Read, HCX_INFO_VALUES, HCX_READ_UTF8, ReadConfigCallback, &state);
  }
  if (error != 0 && error != QUIL_ERR_NO_SUCH_VALUE) PrintMessage(MSG_READ_FAILED, error);
  HCXLogout(context);
  HCXFreeContext(context);
  return 1;
}

void SubscribeForcedRows() {
  int switches[SWITCH_COUNT];
  CurrentSwitches(switches);
  ForcedRows(switches, [](int row) {
    if (row >= 0) RelaxedStore(SubscribedEvents[row].Subscribed, 1);
  });
}

void* ConfigMonitor(void*) {
  RelaxedStore(ConfigMonitorRunning, 1);  // already set by ModuleMain before the thread began
  int last = 0;      // the result of the start-up reads (step 3)
  int lastCall = 0;  // the result of the last host read, for the message at the end
  uint32_t revision = 0;
  if (HCXCreateContext(ModuleHandle, &ConfigContext) != 0) {
    ConfigContext = HCX_NO_CONTEXT;
    std::atomic_ref<int>(ConfigMonitorRunning).store(0);
    return nullptr;
  }
  SetUpContext(ConfigContext);
  last = HSXLoginAsServer(ConfigContext);
  if (last == 0) last = HCXResolveName(ConfigContext, HCX_RESOLVE_DOTTED, ServerDN);
  if (last == 0) last = HCXAuthenticateConnection(ConfigContext);
  if (last == 0) last = ReadRevision(ConfigContext, revision);
  if (last == 0 && gHaveStartupRevision) revision = gStartupRevision;
  lastCall = last;
  unsigned period = PollSeconds();
  while (last == 0 && !std::atomic_ref<int>(Exiting).load()) {
    PollSleep(period);
    if (std::atomic_ref<int>(Exiting).load()) break;
    uint32_t now = 0;
    int error = HCXResolveName(ConfigContext, HCX_RESOLVE_DOTTED, ServerDN);
    if (error == 0) error = HCXAuthenticateConnection(ConfigContext);
    if (error == 0) error = ReadRevision(ConfigContext, now);
    lastCall = error;
    if (error != 0 || now == revision) continue;
    for (int& s : ConfigData.Switches) s = 0;
    for (int i = 0; i < ConfigData.RowCount; ++i) ConfigData.Wanted[i] = 0;
    Request request(kInstrumentation);
    error = HCXReadToCB(ConfigContext, &request.Read, HCX_INFO_VALUES, HCX_READ_UTF8, ReadConfigMonitorCallback,
                        nullptr);
    lastCall = error;
    // No value at all is an empty configuration; any other error is retried
    // at the next poll, so the change is remembered only once it was read.
    if (error != 0 && error != QUIL_ERR_NO_SUCH_VALUE) continue;
    revision = now;
    ApplyStaged();
  }
  if (lastCall != 0 && lastCall != QUIL_ERR_NO_SUCH_VALUE) PrintMessage(MSG_MONITOR_READ_FAILED, lastCall);
  std::atomic_ref<int>(ConfigMonitorRunning).store(0);
  return nullptr;
}
