// The host calls of quillon.h that modules make, over the Host.
#include <string.h>

#include <string>
#include <vector>

#include "failures.h"
#include "host.h"

using quillon::Host;

namespace {

// Implements the C calls for event registration, name lookup, client contexts and attribute reads
// over the single Host instance. Calls that take a context work on it through WithContext, and the
// login flag and current entry kept there link one call to the next. A read needs both:
// HSXLoginAsServer sets the first, HCXResolveName the second. The two read calls gather their
// values through ReadValues and differ in delivery, one packing a caller's buffer, the other
// running a callback per value. Several calls ask InjectedFailure before the real work, so a
// configured error can replace it.
constexpr size_t kMaxRequestNames = 16;

// The names of a read request, or an error.
int RequestNames(const HCXReadRequest* request, std::vector<std::string>& names) {
  if (request == nullptr || request->AttributeNames == nullptr) return QUIL_ERR_INVALID_REQUEST;
  for (size_t i = 0; request->AttributeNames[i] != nullptr; ++i) {
    // Tested before the push, so 16 names pass and a 17th fails the request, while a terminator in
    // that place ends the loop normally.
    if (i == kMaxRequestNames) return QUIL_ERR_INVALID_REQUEST;
    names.push_back(quillon::FromUTF16(request->AttributeNames[i], HSX_NAME_UNITS));
  }
  // A list holding just the terminator is refused too, so ReadValues has at least one name to work
  // on.
  return names.empty() ? QUIL_ERR_INVALID_REQUEST : 0;
}

struct ReadValue {
  uint32_t Attribute;
  uint32_t Syntax;
  uint32_t Index;
  std::string Bytes;  // the data, with its NUL for texts
  // Size without the terminator: the text "abc" gives 3 in UTF-8 and 6 in UTF-16, while Bytes
  // holds 4 and 8. A Revision gives 4.
  uint32_t DataSize;
};

// The values of the context's current entry for the request's attributes.
// An attribute without values is QUIL_ERR_NO_SUCH_VALUE.
int ReadValues(HCXContext context, const HCXReadRequest* request, bool utf8, std::vector<ReadValue>& out) {
  std::vector<std::string> names;
  int error = RequestNames(request, names);
  if (error) return error;
  Host& host = Host::Instance();
  std::string entry;
  // Copies the entry name out, so the database read below runs after WithContext has returned.
  // Login is tested first: a context lacking both gets QUIL_ERR_NOT_LOGGED_IN.
  error = host.WithContext(context, [&](quillon::ClientContext& c) {
    if (!c.LoggedIn) return QUIL_ERR_NOT_LOGGED_IN;
    if (c.Current.empty()) return QUIL_ERR_NO_SUCH_ENTRY;
    entry = c.Current;
    return 0;
  });
  if (error) return error;
  for (const std::string& name : names) {
    std::vector<std::string> values;
    {
      // The list is the host's, not this call's, so the lock must cover the read, the look at
      // LastError and the copying of the values.
      std::lock_guard<std::mutex> lock(host.AdminLock());
      DXBValueStruct* list = host.AdminList();
      int n = DXBRead(entry.c_str(), name.c_str(), list);
      // One failing name ends the whole read. Values of earlier names stay in out, but both
      // callers return the error before using them.
      if (n == 0) {
        int code = list->LastError;
        bool none = code == DXB_ERR_NO_SUCH_VALUE || code == DXB_ERR_NO_SUCH_ATTRIBUTE;
        // Every entry has a Revision: 0 until its first change.
        if (none && quillon::Fold(name) == "revision") values.push_back("0");
        else return none ? QUIL_ERR_NO_SUCH_VALUE : code;
      }
      for (unsigned i = 0; i < list->Count && n > 0; ++i) values.push_back(list->Values[i]);
    }
    uint32_t attribute = host.SchemaID(name);
    quillon::SchemaInfo info;
    host.Schema(attribute, info);
    for (size_t i = 0; i < values.size(); ++i) {
      ReadValue v{attribute, info.Syntax, uint32_t(i), "", 0};
      // A Revision goes out as a four-byte little-endian number whatever utf8 says: "258" becomes
      // the bytes 02 01 00 00.
      if (quillon::Fold(name) == "revision") {
        uint32_t word = uint32_t(strtoul(values[i].c_str(), nullptr, 10));
        v.Bytes.assign(4, '\0');
        StoreLE32(reinterpret_cast<uint8_t*>(v.Bytes.data()), word);
        v.DataSize = 4;
      } else if (utf8) {
        v.Bytes = values[i] + '\0';
        v.DataSize = uint32_t(values[i].size());
      } else {
        std::u16string text = quillon::ToUTF16(values[i]);
        // The extra unit is the terminating zero that c_str() guarantees; each unit takes two
        // bytes.
        v.Bytes.assign(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * 2);
        v.DataSize = uint32_t(text.size() * 2);
      }
      out.push_back(std::move(v));
    }
  }
  return 0;
}

}  // namespace

extern "C" {

int TGid = 0;

// An injected failure keeps the handler from reaching the Host, yet the result is logged either
// way. Passing type lets a rule pick out one event type.
int HSXRegisterForEvent(int, int priority, uint32_t type, uint32_t, HVXEventHandler handler) {
  int result = quillon::InjectedFailure("HSXRegisterForEvent", type);
  if (result == 0) result = Host::Instance().Register(priority, type, handler);
  quillon::LogRegistration("register", priority, type, result);
  return result;
}

int HSXUnRegisterForEvent(int priority, uint32_t type, HVXEventHandler handler) {
  int result = Host::Instance().Unregister(priority, type, handler);
  quillon::LogRegistration("unregister", priority, type, result);
  return result;
}

// Login is one flag in the context, which ReadValues and HCXAuthenticateConnection test and
// HCXLogout clears.
int HSXLoginAsServer(HCXContext context) {
  if (int code = quillon::InjectedFailure("HSXLoginAsServer")) return code;
  return Host::Instance().WithContext(context, [](quillon::ClientContext& c) {
    c.LoggedIn = true;
    return 0;
  });
}

int HSXGetLocalEntryName(uint32_t entryID, uint32_t flags, char16_t* name) {
  quillon::LookupDelay();
  if (name == nullptr) return QUIL_ERR_INVALID_REQUEST;
  // Emptied before the remaining checks, so the caller finds an empty string, not stale text, when
  // the flags or the ID are refused.
  name[0] = 0;
  if (flags != HSX_NAME_DOTTED) return QUIL_ERR_UNSUPPORTED_NAME_FORM;
  Host& host = Host::Instance();
  quillon::EntryInfo info;
  if (entryID == 0 || !host.Entry(entryID, info)) return QUIL_ERR_NO_SUCH_ENTRY;
  return quillon::CopyUTF16(quillon::ToUTF16(host.DottedName(info.Name)), name, HSX_NAME_UNITS);
}

// The caller passes no size, so name must have room for HSX_NAME_UNITS units.
int HSXGetLocalSchemaName(uint32_t schemaID, char16_t* name) {
  if (name == nullptr) return QUIL_ERR_INVALID_REQUEST;
  name[0] = 0;
  quillon::SchemaInfo info;
  if (!Host::Instance().Schema(schemaID, info)) return QUIL_ERR_NO_SUCH_SCHEMA;
  return quillon::CopyUTF16(quillon::ToUTF16(info.Name), name, HSX_NAME_UNITS);
}

int HCXCreateContext(int, HCXContext* context) {
  if (context == nullptr) return QUIL_ERR_INVALID_REQUEST;
  if (int code = quillon::InjectedFailure("HCXCreateContext")) return code;
  return Host::Instance().CreateContext(*context);
}

// The flags are ignored; the result just tells whether WithContext accepts the context.
int HCXSetContextFlags(HCXContext context, uint32_t, uint32_t) {
  return Host::Instance().WithContext(context, [](quillon::ClientContext&) { return 0; });
}

// Both names are ignored, so HCXResolveName reads a name the same way with or without this call.
int HCXSetContextBaseDN(HCXContext context, const char16_t*, const char16_t*) {
  return Host::Instance().WithContext(context, [](quillon::ClientContext&) { return 0; });
}

int HCXGetServerName(HCXContext context, char16_t* serverName, uint32_t, uint32_t, uint32_t) {
  if (serverName == nullptr) return QUIL_ERR_INVALID_REQUEST;
  if (int code = quillon::InjectedFailure("HCXGetServerName")) return code;
  Host& host = Host::Instance();
  return host.WithContext(context, [&](quillon::ClientContext&) {
    return quillon::CopyUTF16(quillon::ToUTF16(host.DottedName(host.ServerName())), serverName,
                              HCX_SERVER_NAME_UNITS);
  });
}

// The name is checked before the context is touched, so an unknown one leaves the previous current
// entry in place. No login is needed yet; ReadValues asks for it later.
int HCXResolveName(HCXContext context, uint32_t, const char16_t* name) {
  if (name == nullptr) return QUIL_ERR_INVALID_REQUEST;
  Host& host = Host::Instance();
  std::string absolute = host.FromDotted(quillon::FromUTF16(name, HCX_SERVER_NAME_UNITS));
  if (absolute.empty() || host.EntryID(absolute) == 0) return QUIL_ERR_NO_SUCH_ENTRY;
  return host.WithContext(context, [&](quillon::ClientContext& c) {
    c.Current = absolute;
    return 0;
  });
}

// Performs no login itself, just reports whether one is in force.
int HCXAuthenticateConnection(HCXContext context) {
  return Host::Instance().WithContext(context, [](quillon::ClientContext& c) {
    return c.LoggedIn ? 0 : QUIL_ERR_NOT_LOGGED_IN;
  });
}

int HCXReadToBuffer(HCXContext context, const HCXReadRequest* request, uint32_t, uint32_t flags,
                    uint32_t bufferSize, void* buffer, uint32_t* count) {
  if (buffer == nullptr || count == nullptr) return QUIL_ERR_INVALID_REQUEST;
  *count = 0;
  if (int code = quillon::InjectedFailure("HCXReadToBuffer")) return code;
  std::vector<ReadValue> values;
  if (int error = ReadValues(context, request, (flags & HCX_READ_UTF8) != 0, values)) return error;
  // The value records first, then their data, all inside bufferSize bytes.
  size_t records = values.size() * sizeof(HCXValueRecord);
  // The full size is worked out before the first write, so a buffer that is too small gets no
  // partial result.
  size_t needed = records;
  // Rounds each value up to a multiple of 8, so the next starts at an 8-byte offset: 6 bytes take
  // 8, 9 take 16. The step in the copy loop must round the same way, or the data would outgrow the
  // size checked here.
  for (auto& v : values) needed += (v.Bytes.size() + 7) / 8 * 8;
  if (needed > bufferSize) return QUIL_ERR_INSUFFICIENT_BUFFER;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  size_t data = records;
  for (size_t i = 0; i < values.size(); ++i) {
    HCXValueRecord record{};
    record.AttributeID = values[i].Attribute;
    record.Syntax = values[i].Syntax;
    record.ValueIndex = values[i].Index;
    record.DataSize = values[i].DataSize;
    // Points into the caller's buffer, so the records hold good only while that buffer stays where
    // it is.
    record.Data = out + data;
    memcpy(out + data, values[i].Bytes.data(), values[i].Bytes.size());
    data += (values[i].Bytes.size() + 7) / 8 * 8;
    // The record is built locally and copied in as bytes, so the buffer needs no particular
    // alignment for this write.
    memcpy(out + i * sizeof record, &record, sizeof record);
  }
  *count = uint32_t(values.size());
  return 0;
}

int HCXReadToCB(HCXContext context, const HCXReadRequest* request, uint32_t, uint32_t flags,
                HCXReadCallback callback, void* argument) {
  if (callback == nullptr) return QUIL_ERR_INVALID_REQUEST;
  if (int code = quillon::InjectedFailure("HCXReadToCB")) return code;
  std::vector<ReadValue> values;
  // Everything is gathered before the first callback, so an error means the callback never ran,
  // and ReadValues has released the admin lock by then.
  if (int error = ReadValues(context, request, (flags & HCX_READ_UTF8) != 0, values)) return error;
  for (size_t i = 0; i < values.size(); ++i) {
    HCXValueRecord record{};
    record.AttributeID = values[i].Attribute;
    record.Syntax = values[i].Syntax;
    record.ValueIndex = values[i].Index;
    record.DataSize = values[i].DataSize;
    record.Data = values[i].Bytes.data();
    // The first value is marked with 1, later ones with 0. The record and its data belong to this
    // call, so a callback must copy whatever it wants to keep.
    callback(i == 0 ? 1 : 0, &record, argument);
  }
  return 0;
}

// Clears just the login. The current entry stays, so after a new login a read works without
// resolving again.
int HCXLogout(HCXContext context) {
  return Host::Instance().WithContext(context, [](quillon::ClientContext& c) {
    c.LoggedIn = false;
    return 0;
  });
}

int HCXFreeContext(HCXContext context) { return Host::Instance().FreeContext(context); }

int ConnTblGetConnAddress(uint32_t connectionNumber, uint32_t* addressType, uint32_t bufferSize,
                          uint32_t* length, uint8_t* buffer, uint32_t) {
  if (addressType == nullptr || length == nullptr || (buffer == nullptr && bufferSize > 0))
    return QUIL_ERR_INVALID_REQUEST;
  quillon::Connection c;
  if (!Host::Instance().ConnectionOf(connectionNumber, c)) return QUIL_ERR_NO_SUCH_CONNECTION;
  // A longer address is cut without an error, and length tells the bytes copied, not the full
  // size: 12 bytes into a buffer of 4 give 4.
  size_t n = std::min<size_t>(bufferSize, c.Address.size());
  memcpy(buffer, c.Address.data(), n);
  *addressType = c.AddressType;
  *length = uint32_t(n);
  return 0;
}

}  // extern "C"
