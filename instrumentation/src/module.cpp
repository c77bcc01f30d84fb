// The module's life cycle: the host's entry points, start-up (configuration,
// the connection to tessald, registration, the monitor thread), shutdown, and
// the frame of EventHandler that every host event passes.
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/select.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "quilinst.h"
#include "taudit/certid.h"
#include "taudit/osl.h"

namespace {

// The monitor thread, joined at shutdown so that it has left the module's
// code before the host may close the library.
pthread_t gMonitor;
bool gMonitorStarted = false;

void SleepOneSecond() {
  struct timeval second = {1, 0};
  select(0, nullptr, nullptr, nullptr, &second);
}

std::string Setting(const char* name, const char* fallback) {
  const char* text = getenv(name);
  return text && *text ? text : fallback;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Start-up step 3: the credential files when both exist, else the
// installation's own pair, passed as PEM texts.
LogHandle OpenConnection(int& error) {
  std::string certificate = Setting("TAUDIT_QUILINST_CERT", "/etc/dsicert.pem");
  std::string key = Setting("TAUDIT_QUILINST_KEY", "/etc/dsipkey.pem");
  error = 0;
  if (Exists(certificate) && Exists(key)) {
    PrintMessage(MSG_USING_CREDENTIALS, certificate.c_str());
    return LogOpen(certificate.c_str(), key.c_str(), EVPOST_PEM_FILES, &error);
  }
  std::string certificateText = ReadText(TAuditDefaultCertPath(TAUDIT_DEFAULT_CLIENT_CERT));
  std::string keyText = ReadText(TAuditDefaultCertPath(TAUDIT_DEFAULT_CLIENT_KEY));
  LogHandle handle = LogOpen(certificateText.c_str(), keyText.c_str(), EVPOST_PEM_TEXTS, &error);
  std::fill(keyText.begin(), keyText.end(), '\0');
  return handle;
}

size_t MonitorStackBytes() {
  size_t stack = 65536;
  return stack < HCX_MIN_THREAD_STACK_BYTES ? HCX_MIN_THREAD_STACK_BYTES : stack;
}

}  // namespace

void PrintMessage(int index, ...) {
  const char* const* table = Msg ? Msg : programMesgTable;
  char text[512];
  va_list args;
  va_start(args, index);
  vsnprintf(text, sizeof text, table[index], args);
  va_end(args);
  OSLError(QUILINST_TITLE, "%s", text);
}

extern "C" {

int XHModuleInit(void*, void*) {
  Msg = programMesgTable;
  ModuleHandle = int(getpid());
  return ModuleMain(0, nullptr);
}

int ModuleMain(int argc, char** argv) {
  // A host may call this directly: the table and the handle are set then too.
  if (Msg == nullptr) Msg = programMesgTable;
  if (ModuleHandle == 0) ModuleHandle = int(getpid());

  if (argc > 1 && argv != nullptr && argv[1] != nullptr && strcasecmp(argv[1], "-n") == 0) AllowUnload = 0;
  if (!ReadConfiguration()) PrintMessage(MSG_USING_DEFAULTS);

  int error = 0;
  ModuleLogHandle = OpenConnection(error);
  if (ModuleLogHandle == nullptr) {
    PrintMessage(MSG_CONNECT_FAILED, error);
    // Not running: never report success without a connection.
    return error != 0 ? error : -1;
  }

  SubscribeForcedRows();
  for (int i = 0; i < SUBSCRIBED_EVENT_ROWS; ++i) {
    SubscribedEvent& row = SubscribedEvents[i];
    if (!RelaxedLoad(row.Subscribed)) continue;
    int result = HSXRegisterForEvent(ModuleHandle, RegisterPriority, uint32_t(row.Type), 0, EventHandler);
    if (result != 0) {
      RelaxedStore(row.Subscribed, 0);
      PrintMessage(MSG_REGISTER_FAILED, result, row.Type);
    }
  }

  ConfigData.Wanted = static_cast<int*>(calloc(SUBSCRIBED_EVENT_ROWS, sizeof(int)));
  if (ConfigData.Wanted != nullptr) {
    ConfigData.RowCount = SUBSCRIBED_EVENT_ROWS;
    // The flag is up before the thread exists, so that a shutdown right
    // after start-up waits for it.
    std::atomic_ref<int>(ConfigMonitorRunning).store(1);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, MonitorStackBytes());
    gMonitorStarted = pthread_create(&gMonitor, &attributes, ConfigMonitor, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    if (!gMonitorStarted) std::atomic_ref<int>(ConfigMonitorRunning).store(0);
  }
  return 0;
}

int XHModuleExit(void) { return DSInstShutdownSigHandler(1); }

int DSInstShutdownSigHandler(int) {
  std::atomic_ref<int>(Exiting).store(1);
  RelaxedStore(TGid, 1);
  while (std::atomic_ref<int>(ConfigMonitorRunning).load() != 0) SleepOneSecond();
  if (gMonitorStarted) {
    pthread_join(gMonitor, nullptr);
    gMonitorStarted = false;
  }
  for (int i = 0; i < SUBSCRIBED_EVENT_ROWS; ++i) {
    SubscribedEvent& row = SubscribedEvents[i];
    if (RelaxedLoad(row.Subscribed)) HSXUnRegisterForEvent(RegisterPriority, uint32_t(row.Type), EventHandler);
  }
  free(ConfigData.Wanted);
  ConfigData.Wanted = nullptr;
  ConfigData.RowCount = 0;
  while (std::atomic_ref<int>(InEventHandler).load() > 0) SleepOneSecond();
  if (ConfigContext != HCX_NO_CONTEXT) {
    HCXLogout(ConfigContext);
    HCXFreeContext(ConfigContext);
    ConfigContext = HCX_NO_CONTEXT;
  }
  int result = LogClose(ModuleLogHandle);
  ModuleLogHandle = nullptr;
  return result;
}

int RequestUnload(void) {
  if (std::atomic_ref<int>(Exiting).load() || AllowUnload) return 0;
  RelaxedStore(TGid, 1);
  return 1;
}

int EventHandler(uint32_t type, uint32_t size, const void* record, intptr_t extra) {
  // Counted before Exiting is tested: shutdown waits for every call that
  // passed the test, so nothing is sent on a closed connection.
  std::atomic_ref<int>(InEventHandler).fetch_add(1);
  if (std::atomic_ref<int>(Exiting).load() == 0) {
    RelaxedStore(TGid, 1);
    TranslateEvent(type, size, record, extra);
  }
  std::atomic_ref<int>(InEventHandler).fetch_sub(1);
  return 0;
}

}  // extern "C"
