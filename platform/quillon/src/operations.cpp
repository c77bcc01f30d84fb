// The directory operations of operations.h and the host events they raise.
#include "operations.h"

#include <string.h>
#include <strings.h>
#include <time.h>

#include <algorithm>

namespace quillon {

namespace {

// Lock order: this one first, then the host's AdminLock, which AdminRead and BumpRevision take for
// the length of each call. Code that holds AdminLock must not go on to take this one, or two
// threads could block each other.
std::mutex gUpdateLock;  // held across the read, write and re-read of one change of values

// Fills only the two fields every general event shares. The caller adds the words, the pointer or
// the connection number its event type needs before raising it.
std::unique_ptr<Event> General(uint32_t type, uint32_t verb, uint32_t perpetrator) {
  auto e = std::make_unique<Event>(type, sizeof(GeneralEventRecord));
  e->Word(offsetof(GeneralEventRecord, Verb), verb);
  e->Word(offsetof(GeneralEventRecord, Perpetrator), perpetrator);
  return e;
}

// Byte offset of a numbered word, in the form Event::Word expects: WordAt(2) lies 8 bytes past the
// start of Words.
constexpr size_t WordAt(int index) { return offsetof(GeneralEventRecord, Words) + 4 * size_t(index); }

void Marker(EventList& events, uint32_t type, uint32_t verb, uint32_t perpetrator) {
  events.push_back(General(type, verb, perpetrator));
}

// Builds a value event as one block, the fixed fields first and the value's bytes from
// VALUE_EVENT_VALUE_OFFSET on. The value must already be in record form (ValueForm, RecordValue or
// WordBytes), because only the syntax is looked up here and nothing is converted.
std::unique_ptr<Event> ValueEvent(uint32_t type, uint32_t verb, uint32_t perpetrator, uint32_t entry,
                                  uint32_t attribute, const std::string& value) {
  Host& host = Host::Instance();
  SchemaInfo info;
  host.Schema(attribute, info);
  auto e = std::make_unique<Event>(type, VALUE_EVENT_VALUE_OFFSET + value.size());
  e->Word(offsetof(ValueEventRecord, Perpetrator), perpetrator);
  e->Word(offsetof(ValueEventRecord, Verb), verb);
  e->Word(offsetof(ValueEventRecord, EntryID), entry);
  e->Word(offsetof(ValueEventRecord, AttributeID), attribute);
  e->Word(offsetof(ValueEventRecord, Syntax), info.Syntax);
  e->Word(offsetof(ValueEventRecord, Seconds), uint32_t(time(nullptr)));
  e->Word(offsetof(ValueEventRecord, ValueSize), uint32_t(value.size()));
  // Copied by length, since words and UTF-16 text contain zero bytes. A reader has to go by
  // ValueSize and not look for a terminator.
  memcpy(e->Bytes() + VALUE_EVENT_VALUE_OFFSET, value.data(), value.size());
  return e;
}

// A modify list of (attribute, modification type, value bytes) items, kept by
// the event it belongs to.
struct ModifyItem {
  uint32_t Attribute, Type;
  std::string Value;
};
// Lays out the item count, then fixed-size items that point to their value bytes. List and values
// are both kept by the event passed in, so it must be the same event whose Pointer field receives
// the result. With no items the result is still a list, with a count of 0.
const void* KeepModifyList(Event& event, const std::vector<ModifyItem>& items) {
  std::vector<uint8_t> list(MODIFY_LIST_ITEMS_OFFSET + items.size() * MODIFY_LIST_ITEM_BYTES);
  StoreLE32(list.data(), uint32_t(items.size()));
  for (size_t i = 0; i < items.size(); ++i) {
    // Zeroed first, so that anything not assigned below, padding included, goes into the list as
    // zeros.
    ModifyListItem item{};
    item.AttributeID = items[i].Attribute;
    item.ModificationType = items[i].Type;
    item.ValueSize = uint32_t(items[i].Value.size());
    // An empty value becomes a null pointer with size 0, so a reader must check the size before
    // following the pointer.
    item.Value = items[i].Value.empty() ? nullptr : event.Keep(items[i].Value.data(), items[i].Value.size());
    // The structure must not be larger than MODIFY_LIST_ITEM_BYTES, or the last copy would run
    // past the end of the list. Copying the bytes also avoids relying on the vector's alignment
    // for the item.
    memcpy(list.data() + MODIFY_LIST_ITEMS_OFFSET + i * MODIFY_LIST_ITEM_BYTES, &item, sizeof item);
  }
  return event.Keep(list.data(), list.size());
}

// The 4-byte little-endian form of a word, as records carry it: 1 becomes 01 00 00 00.
std::string WordBytes(uint32_t word) {
  std::string bytes(4, '\0');
  StoreLE32(reinterpret_cast<uint8_t*>(bytes.data()), word);
  return bytes;
}

// Every change the host makes to an entry counts up its Revision.
void BumpRevision(const std::string& entry) {
  Host& host = Host::Instance();
  std::lock_guard<std::mutex> lock(host.AdminLock());
  DXBValueStruct* list = host.AdminList();
  uint32_t revision = 0;
  if (DXBRead(entry.c_str(), "Revision", list) > 0) revision = uint32_t(strtoul(list->Values[0], nullptr, 10));
  // The list still holds the value just read. Without this the old number would be written along
  // with the new one.
  DXBFreeValues(list);
  DXBAddValue(std::to_string(revision + 1).c_str(), list);
  DXBWrite(entry.c_str(), "Revision", list);
}

// Copies the values out while the lock is held, because the admin list is shared and its next user
// overwrites it. A failed read and an attribute without values both give an empty vector. Must not
// be called with AdminLock held.
std::vector<std::string> AdminRead(const std::string& object, const std::string& attribute) {
  Host& host = Host::Instance();
  std::lock_guard<std::mutex> lock(host.AdminLock());
  DXBValueStruct* list = host.AdminList();
  std::vector<std::string> values;
  if (DXBRead(object.c_str(), attribute.c_str(), list) > 0)
    for (unsigned i = 0; i < list->Count; ++i) values.push_back(list->Values[i]);
  return values;
}

// A leading '1' is enough, so "1" and "10" are true, as is "TRUE" in any case. Empty text, "0" and
// "yes" are false.
bool IsTrue(const std::string& text) {
  return !text.empty() && (text[0] == '1' || strcasecmp(text.c_str(), "true") == 0);
}

// Values of `from` not matched one by one in `other`.
std::vector<std::string> Minus(const std::vector<std::string>& from, std::vector<std::string> other) {
  std::vector<std::string> out;
  for (const std::string& v : from) {
    auto it = std::find(other.begin(), other.end(), v);
    if (it != other.end()) other.erase(it);
    else out.push_back(v);
  }
  return out;
}

}  // namespace

// Turns the store's text into the bytes a record holds for the syntax: an entry ID for a name, a
// word for booleans, integers and times, and zero-terminated UTF-16 for the rest. Names should be
// absolute by now, as nothing here completes them.
std::string ValueForm(uint32_t syntax, const std::string& text) {
  Host& host = Host::Instance();
  switch (syntax) {
    case HVX_SYNTAX_DIST_NAME: {
      std::string absolute = text;
      return WordBytes(host.EntryID(absolute));
    }
    case HVX_SYNTAX_BOOLEAN: return WordBytes(IsTrue(text) ? 1 : 0);
    case HVX_SYNTAX_INTEGER:
    // "12" becomes 0C 00 00 00, "-1" becomes FF FF FF FF, and text that does not start with a
    // number becomes 0.
    case HVX_SYNTAX_TIME: return WordBytes(uint32_t(strtol(text.c_str(), nullptr, 10)));
    default: {
      std::u16string units = ToUTF16(text);
      // The terminator is part of the value and of its size, so "abc" takes (3 + 1) * 2 = 8 bytes
      // and empty text takes 2.
      return std::string(reinterpret_cast<const char*>(units.c_str()), (units.size() + 1) * 2);
    }
  }
}

// The value a record carries for an attribute's value. A private key never
// leaves the store through an event: its records carry the empty text, so an
// event tells that the key changed, never what it is.
std::string RecordValue(std::string_view attribute, uint32_t syntax, const std::string& text) {
  static const std::string kEmpty;
  return ValueForm(syntax, Fold(attribute) == "private key" ? kEmpty : text);
}

// ---- Sessions -------------------------------------------------------------------------

Session::~Session() {
  if (connection_ != 0) Logout();
  // The list goes before the context that Login created it on. After AsServer context_ is null, so
  // the host's admin context is left alone.
  if (list_ && context_) DXBDestroyValueStruct(list_);
  if (list_ && !context_) DXBDestroyValueStruct(list_);
  if (context_) DXBRelease(context_);
}

// Binds the session to the host's own admin context instead of authenticating. No connection is
// opened and no event raised, so connection_ stays as it was and context_ is not set.
int Session::AsServer() {
  list_ = DXBCreateValueStruct(Host::Instance().AdminContext(), nullptr);
  return list_ ? 0 : DXBGetLastError();
}

// Asks the store for the full name, and falls back to building it from the text when there is no
// list_ yet (during Login) or the object does not exist. In tree T the name "joe" then becomes
// "\T\joe", while a name with a leading backslash is returned unchanged. It works through list_,
// so callers fetch LastError before calling it.
std::string Session::Absolute(const std::string& name) {
  char full[DXB_NAME_BYTES];
  if (!list_ || !DXBGetObjectDetails(name.c_str(), nullptr, nullptr, full, list_)) {
    // Not there (yet): the name as the store would resolve it.
    if (!name.empty() && name[0] == '\\') return name;
    return "\\" + Host::Instance().Tree() + "\\" + name;
  }
  return full;
}

// Checks the account, authenticates, then opens a connection and raises the login events. An
// account the host has no ID for is still put to the store, whose error is returned, but no
// failure is counted for it.
int Session::Login(const std::string& account, const std::string& password, uint32_t addressType,
                   std::vector<uint8_t> address) {
  Host& host = Host::Instance();
  std::string absolute = Absolute(account);
  uint32_t id = host.EntryID(absolute);
  // The lock and the disabled flag are tested before the password, so such an account gets the
  // same answer for a right or a wrong password and its failure count does not grow.
  if (id != 0 && host.Locked(id)) return QUIL_ERR_LOGIN_LOCKOUT;
  if (id != 0) {
    std::vector<std::string> disabled = AdminRead(absolute, "Login Disabled");
    if (!disabled.empty() && IsTrue(disabled[0])) return QUIL_ERR_LOGIN_DISABLED;
  }
  DXBContext context = DXBAuthenticate("QUILLON", absolute.c_str(), password.c_str());
  if (context == nullptr) {
    int error = DXBGetLastError();
    // Only a rejected password counts as an intruder attempt. Other errors, and names without an
    // ID, are just passed back.
    if (error == DXB_ERR_FAILED_AUTHENTICATION && id != 0) {
      // The intruder count of the account, and the lock at the host's limit.
      uint32_t count = host.CountFailure(id);
      {
        // The inner block drops AdminLock before the events go out. A handler that needed the lock
        // on this thread would otherwise block.
        std::lock_guard<std::mutex> lock(host.AdminLock());
        DXBValueStruct* list = host.AdminList();
        DXBFreeValues(list);
        DXBAddValue(std::to_string(count).c_str(), list);
        DXBWrite(absolute.c_str(), "Login Intruder Attempts", list);
      }
      EventList events;
      uint32_t attempts = host.SchemaID("Login Intruder Attempts");
      // The perpetrator is 0 because nobody is logged in at this point.
      events.push_back(ValueEvent(HVX_ADD_VALUE, HVX_VERB_LOGIN, 0, id, attempts, WordBytes(count)));
      // A limit of 0 turns locking off. With a limit of 3, counts 1 and 2 raise only the attempts
      // event, and 3 locks the account too. The last test avoids a second lock event when another
      // login, already past the check at the top, fails after the lock was set.
      if (host.IntruderLimit() != 0 && count >= host.IntruderLimit() && !host.Locked(id)) {
        host.SetLocked(id, true);
        events.push_back(ValueEvent(HVX_ADD_VALUE, HVX_VERB_LOGIN, 0, id, host.SchemaID("Locked By Intruder"),
                                    WordBytes(1)));
      }
      host.Raise(std::move(events));
    }
    return error;
  }
  // Stored before the list is created, so that the destructor releases the context if that fails.
  context_ = context;
  list_ = DXBCreateValueStruct(context_, nullptr);
  if (list_ == nullptr) return DXBGetLastError();
  account_ = id;
  host.ResetFailures(id);
  // Opened before the events are built, since both of them carry the connection number.
  connection_ = host.OpenConnection(id, addressType, std::move(address));

  EventList events;
  auto login = General(HVX_LOGIN, HVX_VERB_LOGIN, id);
  login->Word(offsetof(GeneralEventRecord, ConnectionNumber), connection_);
  login->Word(WordAt(1), id);
  login->Word(WordAt(2), 1);  // a password login
  login->Word(WordAt(3), 0);
  login->Extra = 1;           // over the network
  events.push_back(std::move(login));
  auto state = std::make_unique<Event>(HVX_CHANGE_CONN_STATE, sizeof(ConnStateRecord));
  state->Word(offsetof(ConnStateRecord, ConnectionNumber), connection_);
  state->Word(offsetof(ConnStateRecord, EntryID), id);
  state->Word(offsetof(ConnStateRecord, OldState), HVX_CONN_CONNECTED | HVX_CONN_LOGGED_OUT);
  state->Word(offsetof(ConnStateRecord, NewState), HVX_CONN_CONNECTED | HVX_CONN_AUTHENTICATED);
  events.push_back(std::move(state));
  host.Raise(std::move(events));
  return 0;
}

// Ends the connection but keeps list_ and context_, which only the destructor gives up.
int Session::Logout() {
  if (connection_ == 0) return QUIL_ERR_NOT_LOGGED_IN;
  Host& host = Host::Instance();
  EventList events;
  auto state = std::make_unique<Event>(HVX_CHANGE_CONN_STATE, sizeof(ConnStateRecord));
  state->Word(offsetof(ConnStateRecord, ConnectionNumber), connection_);
  state->Word(offsetof(ConnStateRecord, EntryID), account_);
  state->Word(offsetof(ConnStateRecord, OldState), HVX_CONN_CONNECTED | HVX_CONN_AUTHENTICATED);
  state->Word(offsetof(ConnStateRecord, NewState), HVX_CONN_CONNECTED | HVX_CONN_LOGGED_OUT);
  events.push_back(std::move(state));
  // The connection's address stays readable until every handler had the logout.
  uint32_t connection = connection_;
  // The lambda takes the number by value: connection_ is cleared on the next line, and when the
  // destructor made this call the session itself may be gone before the connection is closed.
  host.Raise(std::move(events), [&host, connection] { host.CloseConnection(connection); });
  // Makes a second call return QUIL_ERR_NOT_LOGGED_IN and keeps the destructor from logging out
  // again.
  connection_ = 0;
  return 0;
}

// Creates the object with its first values, then raises one transaction: CREATE_ENTRY with the
// entry's parent and class, followed by ADD_ENTRY with the values as a modify list. If the store
// refuses, nothing is raised.
int Session::Create(const std::string& name, const std::string& className,
                    const std::vector<std::pair<std::string, std::string>>& values, uint32_t verb) {
  Host& host = Host::Instance();
  DXBValueStruct* names = DXBCreateValueStruct(nullptr, nullptr);
  DXBValueStruct* texts = DXBCreateValueStruct(nullptr, nullptr);
  for (auto& [attribute, value] : values) {
    SchemaInfo info;
    host.Schema(host.SchemaID(attribute), info);
    // The two lists run in parallel, the name at a position belonging to the value at the same
    // position. A letter in front of each name tells its syntax: a name-valued attribute Manager
    // goes in as "DManager", anything else with "S".
    DXBAddValue(((info.Syntax == HVX_SYNTAX_DIST_NAME ? "D" : "S") + attribute).c_str(), names);
    DXBAddValue(value.c_str(), texts);
  }
  int ok = DXBCreateObject(name.c_str(), className.c_str(), names, texts, list_);
  // Taken now, because Absolute uses list_ again below.
  int error = ok ? 0 : list_->LastError;
  DXBDestroyValueStruct(names);
  DXBDestroyValueStruct(texts);
  if (error) return error;

  // Resolved only after the creation, when the store can give the object's full name.
  std::string absolute = Absolute(name);
  uint32_t entry = host.EntryID(absolute);
  EntryInfo info;
  host.Entry(entry, info);
  // Cuts the last component, so "\T\Org\joe" gives "\T\Org".
  std::string parent = absolute.substr(0, absolute.rfind('\\'));
  EventList events;
  Marker(events, HVX_BEGIN_NAMEBASE_TRANSACTION, verb, Perpetrator());
  auto created = std::make_unique<Event>(HVX_CREATE_ENTRY, sizeof(EntryEventRecord));
  created->Word(offsetof(EntryEventRecord, Perpetrator), Perpetrator());
  created->Word(offsetof(EntryEventRecord, Verb), verb);
  created->Word(offsetof(EntryEventRecord, EntryID), entry);
  created->Word(offsetof(EntryEventRecord, ParentID), host.EntryID(parent));
  created->Word(offsetof(EntryEventRecord, ClassID), host.SchemaID(info.Class, true));
  events.push_back(std::move(created));
  auto added = General(HVX_ADD_ENTRY, verb, Perpetrator());
  added->Word(WordAt(1), entry);
  std::vector<ModifyItem> items;
  for (auto& [attribute, value] : values) {
    uint32_t id = host.SchemaID(attribute);
    SchemaInfo schema;
    host.Schema(id, schema);
    items.push_back({id, HVX_MOD_ADD_VALUE, RecordValue(attribute, schema.Syntax, value)});
  }
  added->Pointer(offsetof(GeneralEventRecord, Pointer), KeepModifyList(*added, items));
  events.push_back(std::move(added));
  Marker(events, HVX_END_NAMEBASE_TRANSACTION, verb, Perpetrator());
  host.Raise(std::move(events));
  return 0;
}

// Gathers names and IDs first, deletes, and only then tells the host and raises the events. A
// refused deletion therefore leaves the host's entries as they were. Without `subtree` the ID list
// holds the root alone.
int Session::Delete(const std::string& name, bool subtree, uint32_t verb) {
  Host& host = Host::Instance();
  std::string absolute = Absolute(name);
  uint32_t root = host.EntryID(absolute);
  std::vector<std::string> below;
  if (subtree && root != 0) {
    // Listed through the admin context, so the events do not depend on what the session itself may
    // browse.
    std::lock_guard<std::mutex> lock(host.AdminLock());
    DXBValueStruct* list = host.AdminList();
    int n = DXBEnumerateObjects(absolute.c_str(), nullptr, DXB_ENUM_SUBTREE, list);
    for (int i = 0; i < n; ++i) below.push_back(list->Values[i]);
  }
  // The IDs before the entries go, deepest first, the root last.
  std::sort(below.begin(), below.end(), [](auto& a, auto& b) { return a.size() > b.size(); });
  std::vector<uint32_t> ids;
  for (auto& n : below) ids.push_back(host.EntryID(n));
  ids.push_back(root);
  if (!DXBDeleteObject(name.c_str(), subtree ? 1 : 0, list_)) return list_->LastError;

  EventList events;
  Marker(events, HVX_BEGIN_NAMEBASE_TRANSACTION, verb, Perpetrator());
  if (subtree) {
    auto e = General(HVX_DELETE_SUBTREE, verb, Perpetrator());
    e->Word(WordAt(0), root);
    // The count includes the root, so three entries below it give 4.
    e->Word(WordAt(1), uint32_t(ids.size()));
    events.push_back(std::move(e));
  }
  for (uint32_t id : ids) {
    EntryInfo info;
    // The class has to be fetched before EntryDeleted is called for the same ID further down.
    host.Entry(id, info);
    auto e = std::make_unique<Event>(HVX_DELETE_ENTRY, sizeof(EntryEventRecord));
    e->Word(offsetof(EntryEventRecord, Perpetrator), Perpetrator());
    e->Word(offsetof(EntryEventRecord, Verb), verb);
    e->Word(offsetof(EntryEventRecord, EntryID), id);
    e->Word(offsetof(EntryEventRecord, ClassID), host.SchemaID(info.Class, true));
    events.push_back(std::move(e));
    host.EntryDeleted(id);
  }
  Marker(events, HVX_END_NAMEBASE_TRANSACTION, verb, Perpetrator());
  host.Raise(std::move(events));
  return 0;
}

// Turns each kind of change into a full new set of values, writes that set, reads it back and
// raises events for the difference. The write goes through list_ with the session's own rights,
// while the reads before and after go through the admin context.
int Session::Write(const std::string& object, const std::string& attribute, Change change,
                   const std::vector<std::string>& given, uint32_t verb) {
  Host& host = Host::Instance();
  std::string absolute = Absolute(object);
  uint32_t id = host.SchemaID(attribute);
  SchemaInfo schema;
  host.Schema(id, schema);
  // Names are compared in the absolute form the store keeps them in.
  std::vector<std::string> values = given;
  if (schema.Syntax == HVX_SYNTAX_DIST_NAME)
    for (std::string& v : values) v = Absolute(v);
  // The read, the write and the re-read of one change are not interleaved
  // with another change, so that each change's events name its own values.
  std::unique_lock<std::mutex> update(gUpdateLock);
  std::vector<std::string> before = AdminRead(absolute, attribute);
  std::vector<std::string> after;
  switch (change) {
    case Change::Replace: after = values; break;
    // Values already present are skipped, also when repeated within the request: adding {b, b} to
    // {a} gives {a, b}.
    case Change::Add:
      after = before;
      for (auto& v : values)
        if (std::find(after.begin(), after.end(), v) == after.end()) after.push_back(v);
      break;
    // Values to remove that the attribute does not have are ignored.
    case Change::Remove: after = Minus(before, values); break;
  }
  // The list is emptied first, as it may hold results of an earlier operation, and the write must
  // carry the new set alone.
  DXBFreeValues(list_);
  for (auto& v : after) DXBAddValue(v.c_str(), list_);
  // An early return here releases gUpdateLock through `update`, with no bump and no events.
  if (!DXBWrite(object.c_str(), attribute.c_str(), list_)) return list_->LastError;
  DXBFreeValues(list_);
  // A write to Revision itself is left out, or the bump would change the number the caller has
  // just set.
  if (Fold(attribute) != "revision") BumpRevision(absolute);
  // Name-syntax values come back as the store keeps them.
  std::vector<std::string> stored = AdminRead(absolute, attribute);
  // Released before the events are raised, so that a handler which writes in turn on this thread
  // does not wait for a lock its own caller holds.
  update.unlock();
  // Events follow what the store holds, not what was asked for. Replacing {a, b} by {b, c} gives
  // removed {a} and added {c}. If nothing differs, both are empty and MODIFY_ENTRY still goes out
  // with an empty list.
  std::vector<std::string> removed = Minus(before, stored), added = Minus(stored, before);

  uint32_t entry = host.EntryID(absolute);
  bool member = Fold(attribute) == "member";
  EventList events;
  Marker(events, HVX_BEGIN_NAMEBASE_TRANSACTION, verb, Perpetrator());
  auto modify = General(HVX_MODIFY_ENTRY, verb, Perpetrator());
  modify->Word(WordAt(1), entry);
  std::vector<ModifyItem> items;
  for (auto& v : removed) items.push_back({id, HVX_MOD_DELETE_VALUE, RecordValue(attribute, schema.Syntax, v)});
  for (auto& v : added) items.push_back({id, HVX_MOD_ADD_VALUE, RecordValue(attribute, schema.Syntax, v)});
  modify->Pointer(offsetof(GeneralEventRecord, Pointer), KeepModifyList(*modify, items));
  events.push_back(std::move(modify));
  for (auto& v : removed)
    events.push_back(ValueEvent(HVX_DELETE_VALUE, verb, Perpetrator(), entry, id, RecordValue(attribute, schema.Syntax, v)));
  for (auto& v : added)
    events.push_back(ValueEvent(HVX_ADD_VALUE, verb, Perpetrator(), entry, id, RecordValue(attribute, schema.Syntax, v)));
  // Sent after the single DELETE_VALUE events, and only when the attribute had values and now has
  // none. It carries no value bytes.
  if (stored.empty() && !before.empty())
    events.push_back(ValueEvent(HVX_DELETE_ATTRIBUTE, verb, Perpetrator(), entry, id, ""));
  // Membership changes get their own events on top of the value events, with the group in word 0
  // and the member's ID in word 2.
  if (member) {
    for (auto& v : added) {
      auto e = General(HVX_ADD_MEMBER, verb, Perpetrator());
      e->Word(WordAt(0), entry);
      e->Word(WordAt(2), host.EntryID(v));
      events.push_back(std::move(e));
    }
    for (auto& v : removed) {
      auto e = General(HVX_DELETE_MEMBER, verb, Perpetrator());
      e->Word(WordAt(0), entry);
      e->Word(WordAt(2), host.EntryID(v));
      events.push_back(std::move(e));
    }
  }
  Marker(events, HVX_END_NAMEBASE_TRANSACTION, verb, Perpetrator());
  host.Raise(std::move(events));
  return 0;
}

// Bumps the revision and raises events only after the store took the new password. A null
// oldPassword is handed on as null and so stays distinct from an empty one.
int Session::SetPassword(const std::string& object, const std::string* oldPassword,
                         const std::string& newPassword, uint32_t verb) {
  Host& host = Host::Instance();
  if (!DXBChangePasswordEx(object.c_str(), oldPassword ? oldPassword->c_str() : nullptr, newPassword.c_str(),
                           list_))
    return list_->LastError;
  std::string absolute = Absolute(object);
  BumpRevision(absolute);
  uint32_t entry = host.EntryID(absolute);
  EventList events;
  Marker(events, HVX_BEGIN_NAMEBASE_TRANSACTION, verb, Perpetrator());
  auto changed = General(HVX_CHGPASS, verb, Perpetrator());
  changed->Word(WordAt(1), entry);
  events.push_back(std::move(changed));
  // The time of the change, never the password.
  events.push_back(ValueEvent(HVX_ADD_VALUE, verb, Perpetrator(), entry, host.SchemaID("kpwmPassword"),
                              WordBytes(uint32_t(time(nullptr)))));
  Marker(events, HVX_END_NAMEBASE_TRANSACTION, verb, Perpetrator());
  host.Raise(std::move(events));
  return 0;
}

// Raises an event for a successful read only. A result of 0 returns LastError.
int Session::Read(const std::string& object, const std::string& attribute, uint32_t verb) {
  Host& host = Host::Instance();
  if (DXBRead(object.c_str(), attribute.c_str(), list_) == 0) return list_->LastError;
  auto e = General(HVX_READ_ATTR, verb, Perpetrator());
  e->Word(WordAt(0), host.EntryID(Absolute(object)));
  e->Word(WordAt(1), host.SchemaID(attribute));
  EventList events;
  events.push_back(std::move(e));
  host.Raise(std::move(events));
  return 0;
}

// Keeps everything up to and including the last backslash: "\T\Org\joe" renamed to "jim" becomes
// "\T\Org\jim".
int Session::Rename(const std::string& object, const std::string& newLast, uint32_t verb) {
  std::string absolute = Absolute(object);
  return Relocate(object, absolute.substr(0, absolute.rfind('\\') + 1) + newLast, false, verb);
}

// Joins the new parent and the old last component with its backslash: "\T\A\joe" moved to "\T\B"
// becomes "\T\B\joe".
int Session::Move(const std::string& object, const std::string& newParent, uint32_t verb) {
  std::string absolute = Absolute(object);
  return Relocate(object, Absolute(newParent) + absolute.substr(absolute.rfind('\\')), true, verb);
}

// Shared by Rename and Move; `move` only selects the events. The entry keeps its ID, so handlers
// can follow it from the old name to the new one.
int Session::Relocate(const std::string& object, const std::string& newName, bool move, uint32_t verb) {
  Host& host = Host::Instance();
  std::string absolute = Absolute(object);
  // The ID and the typed name are fetched under the old name, which no longer resolves once the
  // rename is done.
  uint32_t entry = host.EntryID(absolute);
  std::string oldTyped = host.TypedName(absolute);
  if (!DXBRenameObject(object.c_str(), newName.c_str(), list_)) return list_->LastError;
  std::string stored = Absolute(newName);
  // Has to come before the lookups by the new name below, so that the host knows the entry under
  // it.
  host.EntryRenamed(entry, stored);
  BumpRevision(stored);
  std::u16string newTyped = ToUTF16(host.TypedName(stored));
  std::string parent = stored.substr(0, stored.rfind('\\'));
  uint32_t parentID = host.EntryID(parent);

  EventList events;
  Marker(events, HVX_BEGIN_NAMEBASE_TRANSACTION, verb, Perpetrator());
  auto moved = std::make_unique<Event>(move ? HVX_MOVE_SOURCE_ENTRY : HVX_RENAME_ENTRY, sizeof(EntryMoveRecord));
  moved->Word(offsetof(EntryMoveRecord, Perpetrator), Perpetrator());
  moved->Word(offsetof(EntryMoveRecord, Verb), verb);
  moved->Word(offsetof(EntryMoveRecord, EntryID), entry);
  moved->Word(offsetof(EntryMoveRecord, ParentID), parentID);
  // DN holds the old name and SecondDN the new one. The MOVE_DEST_ENTRY record below has the new
  // name in DN instead.
  moved->Pointer(offsetof(EntryMoveRecord, DN), moved->KeepUTF16(ToUTF16(oldTyped)));
  moved->Pointer(offsetof(EntryMoveRecord, SecondDN), moved->KeepUTF16(newTyped));
  events.push_back(std::move(moved));
  if (move) {
    auto dest = std::make_unique<Event>(HVX_MOVE_DEST_ENTRY, sizeof(EntryMoveRecord));
    dest->Word(offsetof(EntryMoveRecord, Perpetrator), Perpetrator());
    dest->Word(offsetof(EntryMoveRecord, Verb), verb);
    dest->Word(offsetof(EntryMoveRecord, EntryID), entry);
    dest->Word(offsetof(EntryMoveRecord, ParentID), parentID);
    dest->Pointer(offsetof(EntryMoveRecord, DN), dest->KeepUTF16(newTyped));
    events.push_back(std::move(dest));
    bool holds = false;
    {
      std::lock_guard<std::mutex> lock(host.AdminLock());
      // Flag 0 lists one level, which is enough to tell whether the entry has anything below it.
      // MOVE_SUBTREE is raised only in that case.
      holds = DXBEnumerateObjects(stored.c_str(), nullptr, 0, host.AdminList()) > 0;
    }
    if (holds) {
      auto subtree = General(HVX_MOVE_SUBTREE, verb, Perpetrator());
      subtree->Word(WordAt(0), entry);
      subtree->Word(WordAt(1), parentID);
      events.push_back(std::move(subtree));
    }
  } else {
    auto rdn = General(HVX_MODIFY_RDN, verb, Perpetrator());
    rdn->Word(WordAt(1), entry);
    // Just the new last component, such as "jim" for "\T\Org\jim".
    rdn->Pointer(offsetof(GeneralEventRecord, Pointer),
                 rdn->KeepUTF16(ToUTF16(stored.substr(stored.rfind('\\') + 1))));
    events.push_back(std::move(rdn));
  }
  Marker(events, HVX_END_NAMEBASE_TRANSACTION, verb, Perpetrator());
  host.Raise(std::move(events));
  return 0;
}

// An empty attribute grants rights on the object itself, "all" grants them on all attributes (the
// store gets a null name), and anything else on that one attribute. The rights are written as a
// whole set, so a bit left out is passed on as 0.
int Session::Grant(const std::string& object, const std::string& trustee, const std::string& attribute,
                   unsigned rights, uint32_t verb) {
  Host& host = Host::Instance();
  bool objectRights = attribute.empty();
  bool all = Fold(attribute) == "all";
  // Rights 5 (binary 101) give 1, 0 and 1 for bits 0 to 2. Object rights use bits 0 to 4,
  // attribute rights bits 0 to 2, and higher bits are ignored.
  auto bit = [&](int n) { return (rights >> n) & 1 ? 1 : 0; };
  int ok = objectRights ? DXBGrantObjectRights(object.c_str(), trustee.c_str(), bit(0), bit(1), bit(2), bit(3),
                                               bit(4), list_)
                        : DXBGrantAttributeRights(object.c_str(), all ? nullptr : attribute.c_str(),
                                                  trustee.c_str(), bit(0), bit(1), bit(2), list_);
  if (!ok) return list_->LastError;
  std::string absolute = Absolute(object);
  uint32_t entry = host.EntryID(absolute);
  uint32_t trusteeID = host.EntryID(Absolute(trustee));
  uint32_t target = objectRights ? HVX_ACL_ENTRY_RIGHTS : all ? HVX_ACL_ALL_ATTRIBUTES_RIGHTS : host.SchemaID(attribute);
  // libdxb's rights as the ACL value's masks (quillon.h).
  uint32_t mask = 0;
  if (objectRights) {
    if (bit(0)) mask |= HVX_ENTRY_BROWSE;
    if (bit(1)) mask |= HVX_ENTRY_ADD;
    if (bit(2)) mask |= HVX_ENTRY_DELETE | HVX_ENTRY_RENAME;
    if (bit(3)) mask |= HVX_ENTRY_PASSWORD;
    if (bit(4)) mask |= HVX_ENTRY_SUPERVISOR;
  } else {
    if (bit(0)) mask |= HVX_ATTR_COMPARE | HVX_ATTR_READ;
    if (bit(1)) mask |= HVX_ATTR_WRITE;
    if (bit(2)) mask |= HVX_ATTR_SUPERVISOR;
  }
  // Puts the new mask in place and hands back the one held before for the same entry, trustee and
  // target. The event for the old value below depends on it.
  uint32_t previous = host.SwapGrant(entry, trusteeID, target, mask);
  BumpRevision(absolute);
  uint32_t acl = host.SchemaID("ACL");
  // An ACL value is 12 bytes: trustee ID, target and mask, one little-endian word each.
  auto value = [&](uint32_t m) { return WordBytes(trusteeID) + WordBytes(target) + WordBytes(m); };
  EventList events;
  Marker(events, HVX_BEGIN_NAMEBASE_TRANSACTION, verb, Perpetrator());
  // The mask is part of the value, so a changed grant shows as the old value deleted and the new
  // one added. A first grant gives only the add, and a grant with no rights only the delete.
  if (previous != 0) events.push_back(ValueEvent(HVX_DELETE_VALUE, verb, Perpetrator(), entry, acl, value(previous)));
  if (mask != 0) events.push_back(ValueEvent(HVX_ADD_VALUE, verb, Perpetrator(), entry, acl, value(mask)));
  Marker(events, HVX_END_NAMEBASE_TRANSACTION, verb, Perpetrator());
  host.Raise(std::move(events));
  return 0;
}

// Raises one event without transaction markers, as nothing was changed. `entryOffset` is a byte
// offset from WordAt, not a word index.
void Session::RaiseRead(uint32_t type, uint32_t verb, size_t entryOffset, uint32_t entry) {
  auto e = General(type, verb, Perpetrator());
  e->Word(entryOffset, entry);
  EventList events;
  events.push_back(std::move(e));
  Host::Instance().Raise(std::move(events));
}

int Session::List(const std::string& container, uint32_t verb) {
  // A count of 0 can mean an empty container or a failure, and LastError tells them apart. Listing
  // an empty container succeeds and raises its event.
  if (DXBEnumerateObjects(container.c_str(), nullptr, 0, list_) == 0 && list_->LastError) return list_->LastError;
  RaiseRead(HVX_LIST_SUBORDINATES, verb, WordAt(1), Host::Instance().EntryID(Absolute(container)));
  return 0;
}

int Session::Search(const std::string& base, bool subtree, uint32_t verb) {
  int n = DXBEnumerateObjects(base.c_str(), nullptr, subtree ? DXB_ENUM_SUBTREE : 0, list_);
  // As in List, no hits without an error is a valid result and is reported with a count of 0.
  if (n == 0 && list_->LastError) return list_->LastError;
  auto e = General(HVX_SEARCH, verb, Perpetrator());
  e->Word(WordAt(0), Host::Instance().EntryID(Absolute(base)));
  e->Word(WordAt(1), uint32_t(n));
  e->Word(WordAt(2), subtree ? 2 : 1);  // the scope: one level or the subtree
  EventList events;
  events.push_back(std::move(e));
  Host::Instance().Raise(std::move(events));
  return 0;
}

// Returns 0 whether or not the value matches; the outcome is only in word 2 of the event. An
// attribute without values compares as unequal and is not an error. The comparison is exact, case
// included.
int Session::Compare(const std::string& object, const std::string& attribute, const std::string& value,
                     uint32_t verb) {
  int n = DXBRead(object.c_str(), attribute.c_str(), list_);
  if (n == 0 && list_->LastError != DXB_ERR_NO_SUCH_VALUE) return list_->LastError;
  bool equal = false;
  for (unsigned i = 0; i < list_->Count && n > 0; ++i) equal = equal || value == list_->Values[i];
  auto e = General(HVX_COMPARE_ATTR_VALUE, verb, Perpetrator());
  e->Word(WordAt(1), Host::Instance().EntryID(Absolute(object)));
  e->Word(WordAt(2), equal ? 1 : 0);
  e->Pointer(offsetof(GeneralEventRecord, Pointer), e->KeepUTF16(ToUTF16(attribute)));
  EventList events;
  events.push_back(std::move(e));
  Host::Instance().Raise(std::move(events));
  return 0;
}

// A failed check returns the store's error and raises nothing.
int Session::Verify(const std::string& object, const std::string& password, uint32_t verb) {
  if (!DXBVerifyPassword(object.c_str(), password.c_str(), list_)) return list_->LastError;
  RaiseRead(HVX_VERIFY_PASS, verb, WordAt(1), Host::Instance().EntryID(Absolute(object)));
  return 0;
}

int Session::Details(const std::string& object, uint32_t verb) {
  // Whatever the reason for the failure, the caller gets QUIL_ERR_NO_SUCH_ENTRY and not the
  // store's own error.
  if (!DXBGetObjectDetails(object.c_str(), nullptr, nullptr, nullptr, list_)) return QUIL_ERR_NO_SUCH_ENTRY;
  RaiseRead(HVX_READ_OBJ_INFO, verb, WordAt(1), Host::Instance().EntryID(Absolute(object)));
  return 0;
}

// Unlike the read events, a schema change is wrapped in transaction markers. The definition is
// identified by its name in UTF-16, not by an ID.
void Session::RaiseSchema(uint32_t type, const std::string& name, uint32_t verb) {
  EventList events;
  Marker(events, HVX_BEGIN_NAMEBASE_TRANSACTION, verb, Perpetrator());
  auto e = General(type, verb, Perpetrator());
  e->Pointer(offsetof(GeneralEventRecord, Pointer), e->KeepUTF16(ToUTF16(name)));
  events.push_back(std::move(e));
  Marker(events, HVX_END_NAMEBASE_TRANSACTION, verb, Perpetrator());
  Host::Instance().Raise(std::move(events));
}

int Session::DefineAttribute(const std::string& name, bool nameSyntax, uint32_t verb) {
  if (!DXBDefineAttribute(name.c_str(), nullptr, nameSyntax ? DXB_SYNTAX_NAME : DXB_SYNTAX_TEXT, 0, 1, 0, list_))
    return list_->LastError;
  // Comes after the store accepted the definition and before the event, so a handler that looks
  // the attribute up finds its syntax. Write and Create rely on this syntax to choose between
  // entry IDs and text.
  Host::Instance().DefineSyntax(name, nameSyntax ? HVX_SYNTAX_DIST_NAME : HVX_SYNTAX_CI_STRING);
  RaiseSchema(HVX_DEFINE_ATTR_DEF, name, verb);
  return 0;
}

// Raises its event only after the store accepted the class. Unlike DefineAttribute it has no
// syntax to register with the host.
int Session::DefineClass(const std::string& name, bool container, uint32_t verb) {
  if (!DXBDefineClass(name.c_str(), nullptr, container ? 1 : 0, nullptr, nullptr, nullptr, nullptr, nullptr, list_))
    return list_->LastError;
  RaiseSchema(HVX_DEFINE_CLASS_DEF, name, verb);
  return 0;
}

int Session::UndefineAttribute(const std::string& name, uint32_t verb) {
  if (!DXBUndefineAttribute(name.c_str(), list_)) return list_->LastError;
  RaiseSchema(HVX_REMOVE_ATTR_DEF, name, verb);
  return 0;
}

int Session::UndefineClass(const std::string& name, uint32_t verb) {
  if (!DXBUndefineClass(name.c_str(), list_)) return list_->LastError;
  RaiseSchema(HVX_REMOVE_CLASS_DEF, name, verb);
  return 0;
}

// Runs without a session, so it completes the name itself as Absolute does in its fallback. The
// perpetrator is 0. The event goes out even if the account was not locked.
int Unlock(const std::string& account) {
  Host& host = Host::Instance();
  std::string absolute = account[0] == '\\' ? account : "\\" + host.Tree() + "\\" + account;
  uint32_t id = host.EntryID(absolute);
  if (id == 0) return QUIL_ERR_NO_SUCH_ENTRY;
  host.SetLocked(id, false);
  // Without this the old count would stand: at a limit of 3, the next wrong password would make it
  // 4 and lock the account again at once.
  host.ResetFailures(id);
  EventList events;
  Marker(events, HVX_BEGIN_NAMEBASE_TRANSACTION, HVX_VERB_UNLOCK, 0);
  // The same attribute that Login reports with 1 when it locks, here with 0.
  events.push_back(ValueEvent(HVX_ADD_VALUE, HVX_VERB_UNLOCK, 0, id, host.SchemaID("Locked By Intruder"),
                              WordBytes(0)));
  Marker(events, HVX_END_NAMEBASE_TRANSACTION, HVX_VERB_UNLOCK, 0);
  host.Raise(std::move(events));
  return 0;
}

}  // namespace quillon
