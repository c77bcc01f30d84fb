// The channel-driver host (see driverhost.h): the library binding, the
// lookup by name and the teardown.
#include "driverhost.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>

#include "filters.h"
#include "heartbeats.h"
#include "serverevents.h"
#include "taudit/osl.h"

char DriverDir[DRIVER_DIR_CHARS + 1] = "/opt/brennick/taudit";
ChannelRecord* ChannelList = nullptr;
ChannelRecord* LoggingChannel = nullptr;
uint32_t LoadedChannels = 0;
uint32_t LoadedDrivers = 0;

namespace {

void* (*AllocateRecord)(size_t, size_t) = calloc;  // main thread only

bool EndsWithNoCase(const std::string& text, const char* suffix) {
  size_t n = strlen(suffix);
  return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

// A name that could reach a library outside DriverDir.
bool LeavesDriverDir(const char* name) { return strchr(name, '/') || strstr(name, ".."); }

// Why dlopen refused `path`: the system error number of opening the file
// when there is one, else DRIVER_LOAD_LOADER_ERROR (a file that is there and
// readable but no loadable library, or one whose dependencies are missing).
int LoaderFailureCode(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno != 0 ? errno : DRIVER_LOAD_LOADER_ERROR;
  close(fd);
  return DRIVER_LOAD_LOADER_ERROR;
}

void* Resolve(void* library, const char* baseName, const char* entry) {
  std::string symbol = std::string(baseName) + entry;
  return dlsym(library, symbol.c_str());
}

}  // namespace

void ChannelNotLoaded(int code, const char* path, const char* name, const char* data) {
  PostServerEvent(COMPONENT_CONFIGURATION, EVENT_CHANNEL_NOT_LOADED, SEVERITY_SERVER, path, name,
                  uint32_t(code), 0, data ? SERVER_EVENT_TEXT_DATA : 0, data);
}

void SetChannelRecordAllocator(void* (*allocate)(size_t, size_t)) {
  AllocateRecord = allocate ? allocate : calloc;
}

void NormaliseDriverName(const char* configured, char* out, size_t outBytes) {
  std::string name(configured, strnlen(configured, DRIVER_NAME_CHARS));
  for (;;) {
    if (name.size() > 4 && EndsWithNoCase(name, ".so")) break;
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && strncasecmp(name.c_str() + dot, ".PVX", 4) == 0) {
      name.replace(dot, std::string::npos, ".so");
      for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    } else {
      name += ".so";
    }
  }
  OSLCopyText(out, outBytes, name);
}

ChannelRecord* LoadChannelDriver(const char* dn, const char* driverName, const char* arguments,
                                 DXBContextRec* directory, const DXBValueStruct* applicationDNs) {
  char configured[DRIVER_NAME_CHARS + 1];
  OSLCopyText(configured, driverName ? driverName : "");
  if (LeavesDriverDir(configured)) {
    ChannelNotLoaded(DRIVER_LOAD_BAD_NAME, nullptr, configured);
    return nullptr;
  }

  auto* record = static_cast<ChannelRecord*>(AllocateRecord(1, sizeof(ChannelRecord)));
  if (record == nullptr) {
    ChannelNotLoaded(DRIVER_LOAD_NO_MEMORY, nullptr, nullptr);
    PostServerEvent(COMPONENT_ENGINE, EVENT_OUT_OF_MEMORY, SEVERITY_SERVER, "tessdrivers.unx",
                    nullptr, uint32_t(sizeof(ChannelRecord)), 0, 0, nullptr);
    return nullptr;
  }

  // A library is reused only for the very name an earlier channel used.
  for (ChannelRecord* other = ChannelList; other; other = other->Next) {
    if (strcasecmp(other->BaseName, configured) == 0) {
      record->Library = other->Library;
      break;
    }
  }

  char name[DRIVER_LIBRARY_NAME_BYTES];
  NormaliseDriverName(configured, name, sizeof name);
  std::string path = std::string(DriverDir) + "/" + name;

  if (record->Library == nullptr) {
    record->Library = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (record->Library == nullptr) {
      const char* why = dlerror();
      std::string loaderText = why ? why : "";
      ChannelNotLoaded(LoaderFailureCode(path.c_str()), path.c_str(), name, loaderText.c_str());
      free(record);
      return nullptr;
    }
    record->OwnsLibrary = 1;
  }

  size_t baseLength = strlen(name) - 3;
  for (size_t i = 0; i < baseLength; ++i) {
    char c = name[i];
    record->BaseName[i] = c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
  }
  record->BaseName[baseLength] = '\0';

  record->InitEntry = reinterpret_cast<DriverInitEntry>(Resolve(record->Library, record->BaseName, "Init"));
  record->ShutdownEntry =
      reinterpret_cast<DriverShutdownEntry>(Resolve(record->Library, record->BaseName, "Shutdown"));
  record->ProcessEventEntry = reinterpret_cast<DriverProcessEventEntry>(
      Resolve(record->Library, record->BaseName, "ProcessEvent"));
  int missing = !record->InitEntry       ? DRIVER_LOAD_NO_INIT
                : !record->ShutdownEntry ? DRIVER_LOAD_NO_SHUTDOWN
                : !record->ProcessEventEntry ? DRIVER_LOAD_NO_PROCESS_EVENT
                                             : 0;

  DriverInitBlock block;
  if (missing == 0) {
    memset(&block, 0, sizeof block);
    OSLCopyText(block.ChannelDN, dn);
    block.Directory = directory;
    block.ApplicationDNs = applicationDNs;
    OSLCopyText(block.Arguments, arguments ? arguments : "");
    if (!record->InitEntry(&block)) {
      block.ErrorText[sizeof block.ErrorText - 1] = '\0';
      ChannelNotLoaded(DRIVER_LOAD_INIT_FAILED, path.c_str(), name, block.ErrorText);
      record->ShutdownEntry(block.DriverHandle);
      missing = DRIVER_LOAD_INIT_FAILED;
    }
  } else {
    ChannelNotLoaded(missing, path.c_str(), name);
  }
  if (missing != 0) {
    if (record->OwnsLibrary) dlclose(record->Library);
    free(record);
    return nullptr;
  }

  ++LoadedChannels;
  if (record->OwnsLibrary) ++LoadedDrivers;
  record->DriverHandle = block.DriverHandle;
  record->Capabilities = block.Capabilities;
  record->MaxDataSize =
      (block.Capabilities & DRIVER_CAP_MAX_DATA_SIZE) ? block.MaxDataSize : DRIVER_DEFAULT_MAX_DATA_SIZE;
  OSLCopyText(record->DN, dn);
  return record;
}

void AppendChannel(ChannelRecord* record) {
  ChannelRecord** at = &ChannelList;
  while (*at) at = &(*at)->Next;
  record->Next = nullptr;
  *at = record;
}

ChannelRecord* FindChannelByDN(const char* name) {
  size_t nameLength = strlen(name);
  for (ChannelRecord* r = ChannelList; r; r = r->Next) {
    size_t dnLength = strlen(r->DN);
    if (dnLength > nameLength || dnLength == 0) continue;
    const char* tail = name + nameLength - dnLength;
    if (strcasecmp(tail, r->DN) != 0) continue;
    if (tail == name || tail[-1] == '\\') return r;
  }
  return nullptr;
}

int FreeNotificationConfig() {
  for (ChannelRecord* r = ChannelList; r; r = r->Next) r->ShutdownEntry(r->DriverHandle);
  for (ChannelRecord* r = ChannelList; r;) {
    ChannelRecord* next = r->Next;
    if (r->OwnsLibrary) dlclose(r->Library);
    free(r);
    r = next;
  }
  ChannelList = nullptr;
  LoggingChannel = nullptr;
  LoadedChannels = 0;
  LoadedDrivers = 0;
  // Then the filters and the heartbeats (the heartbeat thread has ended).
  FreeFilters();
  FreeHeartbeats();
  return 1;
}
