// The stand-in host and submission library of the translation tests.
#include "recordinghost.h"

#include <stdio.h>
#include <string.h>

#include <map>
#include <mutex>

#include "evpost.h"
#include "quillon.h"

namespace {

// What the connection table holds for one number. Type goes back to the caller unchanged; Address
// holds raw bytes, of which a caller gets as many as its buffer takes.
struct Connection {
  uint32_t Type;
  std::vector<uint8_t> Address;
};

// Guards the tables, the recorded events and the lookup count, because events may be raised from
// several threads. The mutex is not recursive, so a function that holds it must not call another
// one that takes it.
std::mutex lock;
std::map<uint32_t, std::u16string> entries, schemas;
std::map<uint32_t, Connection> connections;
std::vector<PostedEvent> posted;
int lookups = 0;

// Keeps a null pointer apart from an empty text: null becomes nullopt and "" a present, empty
// string, a difference the expected events rely on.
std::optional<std::string> Text(const char* text) {
  if (!text) return std::nullopt;
  return std::string(text);
}

// Serves both name calls. The count rises before the search, so failed lookups count too, and on
// an error the caller's buffer stays untouched.
int CopyName(const std::map<uint32_t, std::u16string>& table, uint32_t id, char16_t* name) {
  std::lock_guard<std::mutex> hold(lock);
  ++lookups;
  auto found = table.find(id);
  if (found == table.end()) return QUIL_ERR_NO_SUCH_ENTRY;
  // A name of exactly HSX_NAME_UNITS units is refused as well, since its zero unit would not fit.
  if (found->second.size() >= HSX_NAME_UNITS) return QUIL_ERR_INSUFFICIENT_BUFFER;
  memcpy(name, found->second.c_str(), (found->second.size() + 1) * sizeof(char16_t));
  return 0;
}

}  // namespace

namespace recordinghost {

// Turns each one-, two- or three-byte sequence into one unit, so the input must consist of whole
// sequences of these lengths. For example C3 A9 gives 3 << 6 | 0x29, which is 0xE9.
std::u16string UTF16(const std::string& utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass the ASCII test below
    // without this cast.
    uint8_t c = uint8_t(utf8[i]);
    if (c < 0x80) {
      out += char16_t(c);
      i += 1;
    } else if ((c & 0xE0) == 0xC0) {
      out += char16_t((c & 0x1F) << 6 | (utf8[i + 1] & 0x3F));
      i += 2;
    } else {
      out += char16_t((c & 0x0F) << 12 | (utf8[i + 1] & 0x3F) << 6 | (utf8[i + 2] & 0x3F));
      i += 3;
    }
  }
  return out;
}

void Reset() {
  std::lock_guard<std::mutex> hold(lock);
  entries.clear();
  schemas.clear();
  connections.clear();
  posted.clear();
  lookups = 0;
}

void SetEntry(uint32_t entryID, const std::string& name) { SetEntry16(entryID, UTF16(name)); }
void SetEntry16(uint32_t entryID, const std::u16string& name) {
  std::lock_guard<std::mutex> hold(lock);
  entries[entryID] = name;
}
void SetSchema(uint32_t schemaID, const std::string& name) {
  std::lock_guard<std::mutex> hold(lock);
  schemas[schemaID] = UTF16(name);
}
void SetConnection(uint32_t number, uint32_t type, const std::vector<uint8_t>& address) {
  std::lock_guard<std::mutex> hold(lock);
  connections[number] = {type, address};
}

std::vector<PostedEvent> Take() {
  std::lock_guard<std::mutex> hold(lock);
  std::vector<PostedEvent> out;
  // The swap empties the list under the same lock, so an event is handed out once and one posted
  // meanwhile waits for the next call.
  out.swap(posted);
  return out;
}

int Lookups() {
  std::lock_guard<std::mutex> hold(lock);
  return lookups;
}

}  // namespace recordinghost

extern "C" {

int TGid = 0;

int HSXGetLocalEntryName(uint32_t entryID, uint32_t flags, char16_t* name) {
  // Refused before CopyName, so a request for another name form does not count as a lookup.
  if (flags != HSX_NAME_DOTTED) return QUIL_ERR_UNSUPPORTED_NAME_FORM;
  return CopyName(entries, entryID, name);
}
int HSXGetLocalSchemaName(uint32_t schemaID, char16_t* name) { return CopyName(schemas, schemaID, name); }

int ConnTblGetConnAddress(uint32_t number, uint32_t* type, uint32_t bufferSize, uint32_t* length, uint8_t* buffer,
                          uint32_t) {
  std::lock_guard<std::mutex> hold(lock);
  auto found = connections.find(number);
  if (found == connections.end()) return QUIL_ERR_NO_SUCH_CONNECTION;
  *type = found->second.Type;
  // A longer address is cut to the buffer, and the length reported is the number of bytes copied,
  // not the stored length.
  size_t n = found->second.Address.size() < bufferSize ? found->second.Address.size() : bufferSize;
  memcpy(buffer, found->second.Address.data(), n);
  *length = uint32_t(n);
  return 0;
}

// The calls the module's start-up and monitor make: no host runs here.
int HSXRegisterForEvent(int, int, uint32_t, uint32_t, HVXEventHandler) { return 0; }
int HSXUnRegisterForEvent(int, uint32_t, HVXEventHandler) { return 0; }
int HSXLoginAsServer(HCXContext) { return QUIL_ERR_INVALID_CONTEXT; }
// No context is ever handed out, which fits the calls below that take one and answer
// QUIL_ERR_INVALID_CONTEXT.
int HCXCreateContext(int, HCXContext* context) {
  *context = HCX_NO_CONTEXT;
  return QUIL_ERR_NO_MEMORY;
}
int HCXSetContextFlags(HCXContext, uint32_t, uint32_t) { return QUIL_ERR_INVALID_CONTEXT; }
int HCXSetContextBaseDN(HCXContext, const char16_t*, const char16_t*) { return QUIL_ERR_INVALID_CONTEXT; }
int HCXGetServerName(HCXContext, char16_t*, uint32_t, uint32_t, uint32_t) { return QUIL_ERR_INVALID_CONTEXT; }
int HCXResolveName(HCXContext, uint32_t, const char16_t*) { return QUIL_ERR_INVALID_CONTEXT; }
int HCXAuthenticateConnection(HCXContext) { return QUIL_ERR_INVALID_CONTEXT; }
int HCXReadToBuffer(HCXContext, const HCXReadRequest*, uint32_t, uint32_t, uint32_t, void*, uint32_t*) {
  return QUIL_ERR_INVALID_CONTEXT;
}
int HCXReadToCB(HCXContext, const HCXReadRequest*, uint32_t, uint32_t, HCXReadCallback, void*) {
  return QUIL_ERR_INVALID_CONTEXT;
}
int HCXLogout(HCXContext) { return QUIL_ERR_INVALID_CONTEXT; }
int HCXFreeContext(HCXContext) { return QUIL_ERR_INVALID_CONTEXT; }

LogHandle LogOpen(const char*, const char*, int, int* error) {
  if (error) *error = EVPOST_ERR_CONNECT;
  return nullptr;
}
int LogClose(LogHandle handle) { return handle ? 1 : 0; }

// Ignores the log handle, so events are recorded even with the null handle that LogOpen returns. A
// null component becomes the empty string, while the other texts keep null as absent.
int EvPostExt(LogHandle, const char* component, uint32_t eventID, int severity, int grouping, int options,
              const char* originator, int originatorType, const char* target, int targetType,
              const char* subTarget, const char* text1, const char* text2, const char* text3, uint32_t value1,
              uint32_t value2, uint32_t value3, int mimeType, uint32_t dataSize, const void* data) {
  PostedEvent e;
  e.Component = component ? component : "";
  e.EventID = eventID;
  e.Severity = severity;
  e.Grouping = grouping;
  e.Options = options;
  e.Originator = Text(originator);
  e.OriginatorType = originatorType;
  e.Target = Text(target);
  e.TargetType = targetType;
  e.SubTarget = Text(subTarget);
  e.Text1 = Text(text1);
  e.Text2 = Text(text2);
  e.Text3 = Text(text3);
  e.Value1 = value1;
  e.Value2 = value2;
  e.Value3 = value3;
  e.MimeType = mimeType;
  e.DataSize = dataSize;
  // Copied by its size, so zero bytes inside survive; with null data the size is still recorded.
  if (data) e.Data = std::string(static_cast<const char*>(data), dataSize);
  std::lock_guard<std::mutex> hold(lock);
  posted.push_back(std::move(e));
  return 1;
}

}  // extern "C"
