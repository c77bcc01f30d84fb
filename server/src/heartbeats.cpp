// Heartbeat definitions, their loading, renewal and the heartbeat thread
// (see heartbeats.h).
#include "heartbeats.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "configobjects.h"
#include "serverevents.h"
#include "serverstate.h"
#include "taudit/osl.h"

HeartbeatRecord* HeartbeatList = nullptr;

namespace {

constexpr size_t HEARTBEAT_FIELDS = 10;

// The running thread and the request to end it.
std::mutex ThreadLock;
std::condition_variable ThreadWake;  // guarded by ThreadLock
bool StopRequested = false;          // guarded by ThreadLock
bool ThreadRunning = false;          // guarded by ThreadLock
pthread_t Thread;                    // valid while ThreadRunning; joined by StopHeartbeatThread
uint32_t CheckSeconds = HEARTBEAT_CHECK_SECONDS;  // written before the thread starts

uint32_t Now() { return uint32_t(time(nullptr)); }

// One second of the pause between checks; false when the thread must end.
bool PauseOneSecond() {
  std::unique_lock<std::mutex> hold(ThreadLock);
  ThreadWake.wait_for(hold, std::chrono::seconds(1),
                      [] { return StopRequested || ShutdownFlag.load() != 0; });
  return !StopRequested && ShutdownFlag.load() == 0;
}

void* HeartbeatThread(void*) {
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(ThreadLock);
      if (StopRequested) break;
    }
    if (ShutdownFlag.load()) break;
    CheckHeartbeats(Now());
    bool goOn = true;
    for (uint32_t i = 0; i < CheckSeconds && goOn; ++i) goOn = PauseOneSecond();
    if (!goOn) break;
  }
  return nullptr;
}

// An optional text field: absent beyond the fields given.
bool OptionalText(const std::vector<std::string_view>& fields, size_t index, char** out) {
  if (index >= fields.size()) return true;
  *out = UnquoteText(fields[index]);
  return *out != nullptr;
}

uint32_t OptionalNumber(const std::vector<std::string_view>& fields, size_t index) {
  return index < fields.size() ? OSLStrToU32(fields[index], 10) : 0;
}

}  // namespace

char* UnquoteText(std::string_view text) {
  char* out = static_cast<char*>(ConfigAllocate(1, text.size() + 1));
  if (out == nullptr) return nullptr;
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') continue;
    if (c == '\\' && i + 1 < text.size()) {
      char escaped = 0;
      switch (text[i + 1]) {
        case 'n': escaped = '\n'; break;
        case 'r': escaped = '\r'; break;
        case 't': escaped = '\t'; break;
        case '"': escaped = '"'; break;
        case '\\': escaped = '\\'; break;
        default: break;  // the backslash stays, the next character is read as usual
      }
      if (escaped) {
        out[n++] = escaped;
        ++i;
        continue;
      }
    }
    out[n++] = c;
  }
  out[n] = '\0';
  return out;
}

char* UnquoteText(const char* text) {
  return text == nullptr ? nullptr : UnquoteText(std::string_view(text));
}

std::vector<std::string_view> SplitHeartbeatFields(std::string_view text, size_t maxFields) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  bool quoted = false;
  for (size_t i = 0; i <= text.size() && fields.size() < maxFields; ++i) {
    if (i == text.size() || (text[i] == ',' && !quoted)) {
      fields.push_back(text.substr(start, i - start));
      start = i + 1;
    } else if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
      ++i;
    } else if (text[i] == '"') {
      quoted = !quoted;
    }
  }
  return fields;
}

HeartbeatRecord* ParseHeartbeat(const char* text) {
  if (text == nullptr) return nullptr;
  std::vector<std::string_view> fields = SplitHeartbeatFields(text, HEARTBEAT_FIELDS);
  if (fields.size() < 3) return nullptr;
  uint32_t eventID = OSLStrToU32(fields[1], 10);
  int32_t interval = OSLStrToI32(fields[2], 10);
  if (eventID == 0 || interval == 0) return nullptr;
  void* memory = ConfigAllocate(1, sizeof(HeartbeatRecord));
  if (memory == nullptr) return nullptr;
  auto* r = new (memory) HeartbeatRecord();
  r->EventID = eventID;
  r->Interval = interval;
  r->Value1 = OptionalNumber(fields, 7);
  r->Value2 = OptionalNumber(fields, 8);
  r->Value3 = OptionalNumber(fields, 9);
  r->LastSeen.store(Now());
  if (!OptionalText(fields, 0, &r->Name) || !OptionalText(fields, 3, &r->Originator) ||
      !OptionalText(fields, 4, &r->Text1) || !OptionalText(fields, 5, &r->Text2) ||
      !OptionalText(fields, 6, &r->Text3)) {
    FreeHeartbeat(r);
    return nullptr;
  }
  return r;
}

void FreeHeartbeat(HeartbeatRecord* r) {
  if (r == nullptr) return;
  for (char* text : {r->Name, r->Originator, r->Text1, r->Text2, r->Text3}) free(text);
  r->~HeartbeatRecord();
  free(r);
}

int FreeHeartbeats() {
  StopHeartbeatThread();
  FreeRecordList(HeartbeatList, FreeHeartbeat);
  return 1;
}

int LoadHeartbeats(DXBContextRec* directory, const std::vector<std::string>& containers) {
  HeartbeatRecord** tail = &HeartbeatList;
  while (*tail) tail = &(*tail)->Next;
  // The filter part has reported the containers already.
  ForEachDefinitionObject(
      directory, containers, "TAuditHeartbeat", 0, EVENT_HEARTBEAT_OBJECT,
      [&tail](const std::string& object, const std::vector<std::string>& values, DXBValueStruct*) {
        for (const std::string& value : values) {
          HeartbeatRecord* record = ParseHeartbeat(value.c_str());
          if (record == nullptr) {
            RaiseConfigurationEvent(EVENT_HEARTBEAT_REJECTED, object, 0, value.c_str());
            continue;
          }
          *tail = record;
          tail = &record->Next;
        }
      });
  return 1;
}

void RenewHeartbeat(uint32_t eventID, uint32_t now) {
  for (HeartbeatRecord* r = HeartbeatList; r; r = r->Next) {
    if (r->EventID != eventID) continue;
    r->LastSeen.store(now, std::memory_order_relaxed);
    return;
  }
}

int CheckHeartbeats(uint32_t now) {
  int raised = 0;
  for (HeartbeatRecord* r = HeartbeatList; r; r = r->Next) {
    if (uint32_t(r->Interval) + r->LastSeen.load(std::memory_order_relaxed) >= now) continue;
    if (ShutdownFlag.load()) break;
    r->LastSeen.store(now, std::memory_order_relaxed);
    PostServerEventEx(COMPONENT_HEARTBEAT, EVENT_HEARTBEAT_MISSED, SEVERITY_HEARTBEAT_MISSED,
                      r->Originator, r->Text1, r->Text2, r->Text3, r->Value1, r->Value2, r->Value3,
                      0, nullptr);
    ++raised;
  }
  return raised;
}

int StartHeartbeatThread(uint32_t checkSeconds) {
  std::lock_guard<std::mutex> hold(ThreadLock);
  if (ThreadRunning || HeartbeatList == nullptr) return ThreadRunning ? 1 : 0;
  CheckSeconds = checkSeconds ? checkSeconds : 1;
  StopRequested = false;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return 0;
  pthread_attr_setstacksize(&attributes, HEARTBEAT_THREAD_STACK_BYTES);
  ThreadRunning = pthread_create(&Thread, &attributes, HeartbeatThread, nullptr) == 0;
  pthread_attr_destroy(&attributes);
  return ThreadRunning ? 1 : 0;
}

void StopHeartbeatThread() {
  pthread_t thread;
  {
    std::lock_guard<std::mutex> hold(ThreadLock);
    if (!ThreadRunning) return;
    StopRequested = true;
    ThreadRunning = false;
    thread = Thread;
  }
  ThreadWake.notify_all();
  pthread_join(thread, nullptr);
}
