// recorder.so: a test module of the directory-server host. It registers for
// the event types its arguments name and writes one line per EventHandler call
// to a file, tab-separated NAME=VALUE fields: the thread, the type, the size, the record's bytes in hex, and
// the texts behind its pointers (and the names of the IDs it holds).
//
// Arguments (ModuleMain): out=FILE, then TYPE or TYPE:PRIORITY (priority 1
// when not given), "all" or "all:PRIORITY" for every type 0 to 245, and
//   refuse     RequestUnload answers 1
//   delay=MS   each call sleeps that long first (a slow handler)
//   leave      XHModuleExit leaves its registrations to the host
//   late=FILE  a call that comes after XHModuleExit withdrew the
//              registrations writes a line there
//   probe      tries to read the server entry's Revision through a context
//              that never logged in, and writes "probe=RESULT" to the file
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "quillon.h"

namespace {

std::mutex gLock;  // guards gOut and gRegistered
FILE* gOut = nullptr;
std::vector<std::pair<int, uint32_t>> gRegistered;
bool gRefuse = false;
bool gLeave = false;
unsigned gDelayMs = 0;
std::string gLatePath;
std::atomic<bool> gWithdrawn{false};

std::string Hex(const void* bytes, size_t size) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < size; ++i) {
    snprintf(two, sizeof two, "%02X", static_cast<const uint8_t*>(bytes)[i]);
    out += two;
  }
  return out;
}

std::string UTF8(const char16_t* text, size_t maxUnits = 4096) {
  std::string out;
  for (size_t i = 0; text && i < maxUnits && text[i]; ++i) {
    char16_t u = text[i];
    if (u < 0x80) out += char(u);
    else if (u < 0x800) out += {char(0xC0 | u >> 6), char(0x80 | (u & 0x3F))};
    else out += {char(0xE0 | u >> 12), char(0x80 | ((u >> 6) & 0x3F)), char(0x80 | (u & 0x3F))};
  }
  return out;
}

std::string EntryName(uint32_t id) {
  char16_t name[HSX_NAME_UNITS];
  return HSXGetLocalEntryName(id, HSX_NAME_DOTTED, name) == 0 ? UTF8(name) : "";
}

std::string SchemaName(uint32_t id) {
  char16_t name[HSX_NAME_UNITS];
  return HSXGetLocalSchemaName(id, name) == 0 ? UTF8(name) : "";
}

// The names of the words at the given offsets, " nOFF=name" for each that names something.
std::string Names(const void* record, uint32_t size, std::initializer_list<size_t> offsets) {
  std::string out;
  for (size_t offset : offsets) {
    uint32_t id = HVXRecordWord(record, size, offset);
    std::string name = EntryName(id);
    if (name.empty()) name = SchemaName(id);
    if (!name.empty()) out += "\tn" + std::to_string(offset) + "=" + name;
  }
  return out;
}

std::string ModifyList(const void* list) {
  std::string out;
  uint32_t count = HVXRecordWord(list, MODIFY_LIST_ITEMS_OFFSET, 0);
  for (uint32_t i = 0; i < count && i < 1000; ++i) {
    const uint8_t* item = static_cast<const uint8_t*>(list) + MODIFY_LIST_ITEMS_OFFSET + i * MODIFY_LIST_ITEM_BYTES;
    uint32_t size = HVXRecordWord(item, MODIFY_LIST_ITEM_BYTES, 8);
    const void* value = HVXRecordPointer(item, MODIFY_LIST_ITEM_BYTES, 16);
    out += (i ? ";" : "") + SchemaName(HVXRecordWord(item, MODIFY_LIST_ITEM_BYTES, 0)) + "/" +
           std::to_string(HVXRecordWord(item, MODIFY_LIST_ITEM_BYTES, 4)) + "/" + (value ? Hex(value, size) : "");
  }
  return out;
}

// "\taddress=TYPE:HEX" of a connection, as ConnTblGetConnAddress gives it.
std::string Address(uint32_t connection) {
  uint32_t type = 0, length = 0;
  uint8_t bytes[CONN_ADDRESS_BYTES];
  if (ConnTblGetConnAddress(connection, &type, sizeof bytes, &length, bytes, 0) != 0) return "";
  return "\taddress=" + std::to_string(type) + ":" + Hex(bytes, length);
}

// The texts behind the record's pointers, by family.
std::string Texts(uint32_t type, uint32_t size, const void* record) {
  std::string out;
  if (type == HVX_RENAME_ENTRY || type == HVX_MOVE_SOURCE_ENTRY || type == HVX_MOVE_DEST_ENTRY) {
    out += "\tdn=" + UTF8(static_cast<const char16_t*>(HVXRecordPointer(record, size, 32)));
    out += "\tdn2=" + UTF8(static_cast<const char16_t*>(HVXRecordPointer(record, size, 40)));
  } else if (type <= 15 && type != 9 && type != 10 && type != 11 && type != 12 && type != 13) {
    out += Names(record, size, {0, 8}) + "\tattr=" + SchemaName(HVXRecordWord(record, size, type <= 2 || type == 15 ? 16 : 12));
  } else if (type == HVX_ADD_ENTRY || type == HVX_MODIFY_ENTRY) {
    out += Names(record, size, {20, 28});
    const void* pointer = HVXRecordPointer(record, size, 40);
    const uint8_t* end = static_cast<const uint8_t*>(record) + size;
    if (pointer && type == HVX_ADD_ENTRY && pointer > record && pointer < end &&
        static_cast<const uint8_t*>(pointer) + *static_cast<const uint8_t*>(pointer) + 2 == end)
      out += "\tbindery=" + std::string(static_cast<const char*>(pointer) + 1);
    else if (pointer)
      out += "\titems=" + ModifyList(pointer);
  } else if (type == HVX_CHANGE_CONN_STATE) {
    out += Names(record, size, {4}) + Address(HVXRecordWord(record, size, 0));
  } else if (type >= 53 && type <= 188) {
    out += Names(record, size, {20, 24, 28, 32, 36});
    if (type == HVX_LOGIN) out += Address(HVXRecordWord(record, size, 12));
    const void* pointer = HVXRecordPointer(record, size, 40);
    if (pointer) out += "\ttext=" + UTF8(static_cast<const char16_t*>(pointer));
  }
  return out;
}

int Record(uint32_t type, uint32_t size, const void* record, intptr_t extra) {
  if (gWithdrawn.load()) {
    if (FILE* late = fopen(gLatePath.c_str(), "a")) {
      fprintf(late, "late call type=%u\n", type);
      fclose(late);
    }
    return 0;
  }
  if (gDelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(gDelayMs));
  std::string line = "thread=" + std::to_string((unsigned long)pthread_self()) + "\ttype=" + std::to_string(type) +
                     "\tsize=" + std::to_string(size) + "\textra=" + std::to_string((long)extra) +
                     "\trecord=" + Hex(record, size) + Texts(type, size, record) + "\n";
  std::lock_guard<std::mutex> lock(gLock);
  if (gOut) {
    fputs(line.c_str(), gOut);
    fflush(gOut);
  }
  return 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int ModuleMain(int argc, char** argv) {
  std::lock_guard<std::mutex> lock(gLock);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("out=", 0) == 0) {
      gOut = fopen(a.c_str() + 4, "a");
      continue;
    }
    if (a == "refuse" || a == "leave") {
      (a == "refuse" ? gRefuse : gLeave) = true;
      continue;
    }
    if (a.rfind("delay=", 0) == 0) {
      gDelayMs = unsigned(atoi(a.c_str() + 6));
      continue;
    }
    if (a.rfind("late=", 0) == 0) {
      gLatePath = a.substr(5);
      continue;
    }
    if (a == "probe") {
      HCXContext context = HCX_NO_CONTEXT;
      char16_t server[HCX_SERVER_NAME_UNITS];
      int result = HCXCreateContext(getpid(), &context);
      if (result == 0) result = HCXGetServerName(context, server, 0, 0, 0);
      if (result == 0) result = HCXResolveName(context, HCX_RESOLVE_DOTTED, server);
      if (result == 0) {
        const char16_t* names[] = {u"Revision", nullptr};
        HCXReadRequest request{};
        request.AttributeNames = names;
        alignas(8) uint8_t buffer[HCX_READ_BUFFER_BYTES];
        uint32_t count = 0;
        result = HCXReadToBuffer(context, &request, HCX_INFO_VALUES, 0, sizeof buffer, buffer, &count);
      }
      HCXFreeContext(context);
      if (gOut) fprintf(gOut, "probe=%d\n", result);
      continue;
    }
    int priority = HSX_PRIORITY_QUEUED;
    size_t colon = a.find(':');
    if (colon != std::string::npos) priority = atoi(a.c_str() + colon + 1);
    std::string which = a.substr(0, colon);
    uint32_t first = 0, last = HVX_EVENT_TYPE_COUNT - 1;
    if (which != "all") first = last = uint32_t(strtoul(which.c_str(), nullptr, 10));
    for (uint32_t t = first; t <= last; ++t)
      if (HSXRegisterForEvent(getpid(), priority, t, 0, Record) == 0) gRegistered.emplace_back(priority, t);
  }
  return gOut ? 0 : -1;
}

__attribute__((visibility("default"))) int XHModuleInit(void*, void*) { return -1; }  // needs its arguments

__attribute__((visibility("default"))) int RequestUnload(void) { return gRefuse ? 1 : 0; }

__attribute__((visibility("default"))) int XHModuleExit(void) {
  std::vector<std::pair<int, uint32_t>> registered;
  {
    std::lock_guard<std::mutex> lock(gLock);
    registered.swap(gRegistered);
  }
  if (!gLeave) {
    for (auto [priority, type] : registered) HSXUnRegisterForEvent(priority, type, Record);
    if (!gLatePath.empty()) gWithdrawn = true;
  }
  std::lock_guard<std::mutex> lock(gLock);
  if (gOut) fclose(gOut);
  gOut = nullptr;
  return 0;
}
}
