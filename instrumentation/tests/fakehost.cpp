// A stand-in for the three host lookups that value formatting makes, with a
// fixed set of entries, schema items and connections (fakehost.h).
#include "fakehost.h"

#include <string.h>

#include <algorithm>
#include <iterator>

#include "quillon.h"

namespace {

struct Name {
  uint32_t ID;
  const char16_t* Text;
};
const Name kEntries[] = {{1, u"admin.ORG"}, {FAKE_ALICE, u"alice.Users.ORG"}, {FAKE_ACCENT, u"h\u00e9l\u00e8ne.ORG"}};
const Name kSchema[] = {{FAKE_CN, u"CN"}, {FAKE_MEMBER, u"Member"}};

struct Connection {
  uint32_t Number, Type, Length;
  uint8_t Bytes[CONN_ADDRESS_BYTES];
};
const Connection kConnections[] = {
    {FAKE_CONN_TCP, 9, 6, {0x01, 0xBB, 0xC0, 0xA8, 0x00, 0x01}},
    {FAKE_CONN_ZQT, 0, 3, {0x80, 0x01, 0xFF}},
    {FAKE_CONN_IP, 1, 6, {0x01, 0xBB, 0x0A, 0x01, 0x02, 0x03}},
    {FAKE_CONN_LONG, 0, 60, {0xAA}},  // claims more than the 50 bytes it may write
};

// There is no size for `out`: the caller's buffer must hold the whole name and its NUL. For an
// unknown ID it is left untouched.
int CopyName(const Name* names, size_t count, uint32_t id, char16_t* out) {
  for (size_t i = 0; i < count; ++i) {
    if (names[i].ID != id) continue;
    size_t units = 0;
    while (names[i].Text[units] != 0) ++units;
    memcpy(out, names[i].Text, (units + 1) * sizeof(char16_t));
    return 0;
  }
  return QUIL_ERR_NO_SUCH_ENTRY;
}

}  // namespace

extern "C" {
int TGid = 0;

int HSXGetLocalEntryName(uint32_t entryID, uint32_t flags, char16_t* name) {
  // Only the dotted form is known here, so a caller asking with other flags gets an error instead
  // of a name in the wrong form.
  if (flags != HSX_NAME_DOTTED) return QUIL_ERR_UNSUPPORTED_NAME_FORM;
  return CopyName(kEntries, std::size(kEntries), entryID, name);
}

int HSXGetLocalSchemaName(uint32_t schemaID, char16_t* name) {
  return CopyName(kSchema, std::size(kSchema), schemaID, name);
}

int ConnTblGetConnAddress(uint32_t number, uint32_t* type, uint32_t bufferSize, uint32_t* length,
                          uint8_t* buffer, uint32_t) {
  for (const Connection& c : kConnections) {
    if (c.Number != number) continue;
    *type = c.Type;
    *length = c.Length;
    // The copy goes by the buffer's size, not by c.Length, so short addresses arrive followed by
    // zeros. The length is reported as stored, even the 60 of FAKE_CONN_LONG, and the caller has
    // to limit it to its buffer. With a 50-byte buffer, 50 bytes are written.
    memcpy(buffer, c.Bytes, std::min<uint32_t>(bufferSize, CONN_ADDRESS_BYTES));
    return 0;
  }
  return QUIL_ERR_NO_SUCH_CONNECTION;
}
}
