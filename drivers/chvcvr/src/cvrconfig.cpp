// Reading a reset channel's settings: its identity, its login and the reset
// list, one item per value.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "chvcvr.h"
#include "taudit/driveralloc.h"
#include "taudit/drivervalues.h"
#include "taudit/osl.h"
#include "taudit/scrambled.h"

namespace {

// The reset list's values part, split: quotes switch quoting and are
// dropped, a backslash takes the next character (n, r and t give control
// characters; a dot keeps its backslash in name items, so the conversion sees
// an escaped dot), a comma outside quotes ends a value. A value before a
// comma is kept even when empty; the text after the last comma only when it
// is not empty.
std::vector<std::string> SplitValues(const char* text, bool names) {
  std::vector<std::string> values;
  std::string value;
  bool quoted = false;
  for (const char* p = text; *p != '\0'; ++p) {
    char c = *p;
    if (c == '"') {
      quoted = !quoted;
    } else if (c == '\\') {
      char next = p[1];
      if (next == '\0') {
        value += '\\';  // a trailing backslash stays
        continue;
      }
      ++p;
      switch (next) {
        case 'n': value += '\n'; break;
        case 'r': value += '\r'; break;
        case 't': value += '\t'; break;
        case '.':
          if (names) value += '\\';
          value += '.';
          break;
        default: value += next;
      }
    } else if (c == ',' && !quoted) {
      values.push_back(std::move(value));
      value.clear();
    } else {
      value += c;
    }
  }
  if (!value.empty()) values.push_back(std::move(value));
  return values;
}

bool ValueLess(const std::string& a, const std::string& b) {
  const char* x = a.c_str();
  const char* y = b.c_str();
  return CVRCompareStrings(&x, &y) < 0;
}

// A copy of text through the allocation seam.
char* CopyText(const char* text, size_t length) {
  char* copy = static_cast<char*>(DriverAllocate(length + 1));
  if (copy != nullptr) {
    memcpy(copy, text, length);
    copy[length] = '\0';
  }
  return copy;
}

// The key of the scrambled password: the login name's last component.
const char* LastComponent(const char* name) {
  const char* slash = strrchr(name, '\\');
  return slash != nullptr ? slash + 1 : name;
}

void ReleaseLogin(CVRChannel* c) {
  DXBRelease(c->context);
  c->context = nullptr;
}

}  // namespace

int CVRParseResetItem(CVRResetItem* item, char* text, std::span<char> nameBuffer, const char* tree) {
  if (text == nullptr || text[0] == '\0' || text[1] == '\0') return 0;
  const char* attributes = text + 2;
  const char* comma = strchr(attributes, ',');
  if (comma == nullptr) return 0;
  size_t partLength = size_t(comma - attributes);
  const char* semicolon = static_cast<const char*>(memchr(attributes, ';', partLength));
  size_t matchLength = semicolon != nullptr ? size_t(semicolon - attributes) : partLength;
  if (matchLength == 0) return 0;

  int32_t type = int32_t(text[0]) - 'A';
  std::vector<std::string> values = SplitValues(comma + 1, type == CVR_TYPE_NAME);
  if (type == CVR_TYPE_NAME) {
    // Every name must convert: an item with one name missing would write a
    // list without it, removing a member that belongs there.
    for (std::string& v : values) {
      if (CVRX500toDXB(v.c_str(), nameBuffer, tree) < 0) return 0;
      v = nameBuffer.data();
    }
  }
  std::sort(values.begin(), values.end(), ValueLess);

  // The match and the write attribute share one block: "match\0write".
  char* names = CopyText(attributes, partLength);
  if (names == nullptr) return 0;
  const char* write = names;
  if (semicolon != nullptr) {
    names[matchLength] = '\0';
    if (partLength > matchLength + 1) write = names + matchLength + 1;
  }
  for (const std::string& v : values) {
    if (!DXBAddValue(v.c_str(), item->values)) {
      DXBFreeValues(item->values);
      free(names);
      return 0;
    }
  }
  item->type = type;
  item->matchAttribute = names;
  item->writeAttribute = const_cast<char*>(write);
  return 1;
}

int CVRReadConfiguration(DXBContext directory, CVRChannel* c, const char* channelDN) {
  DriverValueList read(directory);
  if (read.list == nullptr) return 0;
  if (!DXBGetServerInfo(nullptr, c->tree, read.list)) return 0;

  char login[CVR_LOGIN_CHARS + 1];
  if (DXBReadDN(channelDN, "TAuditCVRObject", read.list) < 1) return 0;
  // A longer name is refused: cut, it would log in as another object.
  if (strlen(read.list->Values[0]) > CVR_LOGIN_CHARS) return 0;
  OSLCopyText(login, read.list->Values[0]);

  if (DXBRead(channelDN, "TAuditCVRCredentials", read.list) < 1) return 0;
  char password[SCRAMBLED_FIELD_BYTES];
  if (!UndoBase64(LastComponent(login), read.list->Values[0], password, sizeof password))
    password[0] = '\0';
  DXBFreeValues(read.list);
  c->context = DXBAuthenticate("CHVCVR", login, password);
  explicit_bzero(password, sizeof password);
  if (c->context == nullptr) return 0;

  c->workList = DXBCreateValueStruct(c->context, nullptr);
  if (c->workList == nullptr) return 0;

  int count = DXBRead(channelDN, "TAuditCVRResetList", read.list);
  if (count < 1) {
    ReleaseLogin(c);
    return 0;
  }
  c->items = static_cast<CVRResetItem*>(DriverAllocate(sizeof(CVRResetItem) * size_t(count)));
  if (c->items == nullptr) {
    ReleaseLogin(c);
    return 0;
  }
  memset(c->items, 0, sizeof(CVRResetItem) * size_t(count));
  for (int i = 0; i < count; ++i) {
    CVRResetItem* item = &c->items[c->itemCount];
    item->values = DXBShareContext(c->workList);
    if (item->values == nullptr) continue;
    if (CVRParseResetItem(item, read.list->Values[i], c->name, c->tree)) {
      ++c->itemCount;
    } else {
      DXBDestroyValueStruct(item->values);
      item->values = nullptr;
    }
  }
  return 1;
}
