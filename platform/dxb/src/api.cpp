// The C interface of libdxb (dxb.h) over the inner backend interface
// (backend.h).
//
// This layer owns what callers hold: contexts, value lists and
// enumerations. It resolves every name before a backend sees it, sets each
// list's LastError, injects the failures tests ask for, and keeps every C++
// exception inside the library.
#include "dxb.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "backend.h"
#include "names.h"
#include "settings.h"
#include "taudit/osl.h"

// One login. Value lists hold a reference each, so the record (and its
// session, which other threads may still be using through their lists)
// lives until DXBRelease and the last list are both gone.
struct DXBContextRec {
  // Members are destroyed in reverse order, so Session goes first, while this reference still
  // keeps its backend alive.
  std::shared_ptr<dxb::Backend> Backend;
  std::unique_ptr<dxb::Session> Session;
  // Set once by DXBRelease. The record may outlive that moment because of its lists, so this flag,
  // not the count, tells SessionOf to refuse further work.
  std::atomic<bool> Released{false};
  // With two lists made, the count is 3. DXBRelease takes it to 2, and destroying both lists takes
  // it to 0 and deletes the record.
  std::atomic<unsigned> References{1};  // the caller's handle, plus one per list
};

// The state of one walk through DXBEnumerateObjectsEx: a snapshot of the listed objects and the
// position in it. The names handed to the caller point into this snapshot, so it has to stay
// unchanged while a walk continues.
struct DXBEnumStruct {
  // Only compared with a list's context, never followed, so it takes no reference and doesn't keep
  // the context alive.
  DXBContext Context = nullptr;  // the context of the list it was made for
  bool Started = false;
  // Kept resolved and case-folded, as Class is folded too, so a change of letter case alone
  // doesn't look like a new walk.
  std::string Container;         // the walk's arguments, to notice a new walk
  bool HasClass = false;
  std::string Class;
  unsigned Flags = 0;
  std::vector<dxb::ListedObject> Objects;
  size_t Next = 0;
};

namespace {

std::mutex gLock;                        // guards gBackend
std::shared_ptr<dxb::Backend> gBackend;  // the store DXBInit opened
thread_local int tLastError = DXB_OK;    // the code of the last call without a list

constexpr const char* kVersionText = "1 (embedded store)";

// Returns a counted copy, so a DXBTerminate on another thread can't destroy the store while the
// caller is still using it.
std::shared_ptr<dxb::Backend> CurrentBackend() {
  std::lock_guard<std::mutex> hold(gLock);
  return gBackend;
}

// fetch_sub returns the value from before the subtraction, so 1 means that this was the last
// reference. Nothing may touch the context through this reference afterwards.
void Unreference(DXBContext context) {
  if (context && context->References.fetch_sub(1) == 1) delete context;
}

// Runs the body of a call that has a list (or none), keeping exceptions in
// and recording the code where the caller looks for it.
template <typename Work>
int Call(DXBValueStruct* list, Work&& work) {
  int code;
  try {
    code = work();
  } catch (const std::bad_alloc&) {
    // Building strings and vectors in a body can throw as well. The C caller sees a code for that,
    // with running out of memory kept apart from other failures.
    code = DXB_ERR_NO_MEMORY;
  } catch (...) {
    code = DXB_ERR_SYSTEM_FAILURE;
  }
  // The code goes to one place only. A call with a list leaves tLastError as it was, so
  // DXBGetLastError says nothing about that call.
  if (list)
    list->LastError = code;
  else
    tLastError = code;
  return code;
}

int Success(int code) { return code == DXB_OK ? 1 : 0; }

// The live session behind a list.
int SessionOf(const DXBValueStruct* list, dxb::Session*& session, dxb::Backend*& backend) {
  // A null list is reported here rather than in each call. Call then has no list to record the
  // code in and puts it in tLastError.
  if (!list) return DXB_ERR_INVALID_REQUEST;
  DXBContext context = list->Context;
  if (!context || context->Released.load()) return DXB_ERR_INVALID_CONTEXT;
  // Both pointers are borrowed. They stay good if DXBRelease runs on another thread after the
  // check above, because the list's own reference keeps the record alive until the list is
  // destroyed.
  session = context->Session.get();
  backend = context->Backend.get();
  return DXB_OK;
}

// The view points into the list's own string, so it must not be kept past a change of the name
// context. A null list or one without a name context gives an empty view.
std::string_view NameContextOf(const DXBValueStruct* list) {
  return list && list->NameContext ? std::string_view(list->NameContext) : std::string_view();
}

int Resolve(const dxb::Backend& backend, const DXBValueStruct* list, const char* name,
            std::string& out) {
  // Checked first because a string_view can't be made from a null pointer.
  if (!name) return DXB_ERR_INVALID_REQUEST;
  return dxb::ResolveName(backend.TreeName(), NameContextOf(list), name, out);
}

// Frees the strings but keeps the pointer array and its capacity, so a list that is filled
// repeatedly doesn't allocate the array each time.
void ClearValues(DXBValueStruct* list) {
  for (unsigned i = 0; i < list->Count; ++i) free(list->Values[i]);
  list->Count = 0;
}

bool Reserve(DXBValueStruct* list, size_t wanted) {
  if (wanted <= list->Capacity) return true;
  // The limit keeps Count within an int, which the reading calls return, and keeps the doubled
  // capacity, at most 0x80000000, within the unsigned field.
  if (wanted > 0x7FFFFFFFu) return false;
  // Growth starts at 4 and doubles: a list with capacity 4 asked for 9 goes through 8 to 16.
  size_t capacity = list->Capacity ? list->Capacity : 4;
  while (capacity < wanted) capacity *= 2;
  // The result goes to a separate pointer because a failed realloc leaves the old array valid, and
  // the list must still own it.
  void* grown = realloc(list->Values, capacity * sizeof(char*));
  if (!grown) return false;
  list->Values = static_cast<char**>(grown);
  list->Capacity = unsigned(capacity);
  return true;
}

// Count rises only after both allocations have succeeded, so a failure leaves the earlier values
// intact and no empty slot is ever counted.
bool Append(DXBValueStruct* list, std::string_view text) {
  if (!Reserve(list, size_t(list->Count) + 1)) return false;
  char* copy = static_cast<char*>(malloc(text.size() + 1));
  if (!copy) return false;
  memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  list->Values[list->Count++] = copy;
  return true;
}

// Replaces the list's values; on failure the list is left empty.
int Fill(DXBValueStruct* list, const std::vector<std::string>& values) {
  ClearValues(list);
  // Reserving for all values at once means that the Reserve inside each Append below finds enough
  // room and only the string copies can fail.
  if (!Reserve(list, values.size())) return DXB_ERR_NO_MEMORY;
  for (const std::string& v : values) {
    if (!Append(list, v)) {
      ClearValues(list);
      return DXB_ERR_NO_MEMORY;
    }
  }
  return DXB_OK;
}

// A null list counts as an empty one, which lets DXBDefineClass take null for any of its lists.
// The strings are copies, independent of the list afterwards.
std::vector<std::string> ValuesOf(const DXBValueStruct* list) {
  std::vector<std::string> values;
  if (!list) return values;
  values.reserve(list->Count);
  for (unsigned i = 0; i < list->Count; ++i) values.emplace_back(list->Values[i]);
  return values;
}

DXBValueStruct* NewList(DXBContext context, const std::string* nameContext) {
  // The zeroed memory gives a null array with no count or capacity, which Reserve and ClearValues
  // accept as an empty list. It comes from the C allocator because DXBDestroyValueStruct returns
  // it with free.
  auto* list = static_cast<DXBValueStruct*>(calloc(1, sizeof(DXBValueStruct)));
  if (!list) return nullptr;
  if (nameContext) {
    list->NameContext = strdup(nameContext->c_str());
    if (!list->NameContext) {
      free(list);
      return nullptr;
    }
  }
  list->Context = context;
  // The reference is taken after the last step that can fail, so the early returns above have
  // nothing to give back.
  if (context) context->References.fetch_add(1);
  return list;
}

// Runs `work(session, name)` for a call on one attribute of `object`, once
// the list's session is there, the object's name resolved and an attribute
// given.
template <typename Work>
int WithAttributeOf(DXBValueStruct* list, const char* object, const char* attribute, Work&& work) {
  return Call(list, [&] {
    dxb::Session* session;
    dxb::Backend* backend;
    std::string name;
    int code = SessionOf(list, session, backend);
    // Each step runs only if the one before succeeded, so the first problem decides the code:
    // context, then object name, then attribute.
    if (code == DXB_OK) code = Resolve(*backend, list, object, name);
    if (code == DXB_OK && !attribute) code = DXB_ERR_INVALID_REQUEST;
    return code == DXB_OK ? work(*session, name) : code;
  });
}

// Returns the number of values. 0 can mean a failure or a read without values, and LastError tells
// them apart; a null list gives 0 with no code recorded.
int Read(const char* object, const char* attribute, DXBValueStruct* list) {
  if (!list) return 0;
  // Cleared before anything is checked, so a failed read can't leave old values behind. The object
  // and attribute strings must therefore not point into this list's values, which are gone by the
  // time they are used.
  ClearValues(list);
  WithAttributeOf(list, object, attribute, [&](dxb::Session& session, const std::string& name) {
    std::vector<std::string> values;
    int code = session.Read(name, attribute, values);
    return code == DXB_OK ? Fill(list, values) : code;
  });
  return int(list->Count);
}

int Write(const char* object, const char* attribute, DXBValueStruct* list) {
  return Success(WithAttributeOf(list, object, attribute, [&](dxb::Session& session, const std::string& name) {
    // The values are passed as copies and the list keeps its own, so the caller can write the same
    // list to another object. The name context goes along with them.
    return session.Write(name, attribute, ValuesOf(list), NameContextOf(list));
  }));
}

void CopyOut(char* buffer, size_t capacity, const std::string& text) {
  // A null buffer means that the caller doesn't want this output.
  if (buffer) OSLCopyText(buffer, capacity, text);
}

// Runs `work(session, backend)` for a call whose only name argument has
// already been checked by the caller.
template <typename Work>
int WithSession(DXBValueStruct* list, Work&& work) {
  return Call(list, [&] {
    dxb::Session* session;
    dxb::Backend* backend;
    // A null list is refused here, so the work bodies can use their List without testing it.
    int code = SessionOf(list, session, backend);
    return code == DXB_OK ? work(*session, *backend) : code;
  });
}

}  // namespace

extern "C" {

int DXBInit(void) {
  try {
    // Held while the store is opened, so two threads calling at once can't both open it.
    std::lock_guard<std::mutex> hold(gLock);
    // Reset only when no store is open. Calling DXBInit again on an open store leaves the
    // injection state alone.
    if (!gBackend) dxb::ResetFailureInjection();
    // Tested before the check for an open store, so a repeated DXBInit can be made to fail too.
    // The open store stays in place in that case.
    if (dxb::InjectFailure(dxb::Injectable::Init)) {
      tLastError = DXB_ERR_SYSTEM_FAILURE;
      return 0;
    }
    // Repeated calls succeed without being counted, so a single DXBTerminate undoes any number of
    // them.
    if (gBackend) {
      tLastError = DXB_OK;
      return 1;
    }
    std::shared_ptr<dxb::Backend> backend;
    tLastError = dxb::OpenBackend(dxb::ReadSettings(), backend);
    // Published only on success; after a failure gBackend stays empty and DXBInit can be called
    // again.
    if (tLastError == DXB_OK) gBackend = std::move(backend);
    return Success(tLastError);
  } catch (...) {
    tLastError = DXB_ERR_SYSTEM_FAILURE;
    return 0;
  }
}

int DXBTerminate(void) {
  // Declared outside the locked block so that, if this is the last reference, the store is
  // destroyed after gLock is released. Contexts hold references of their own, so their sessions
  // keep working and the store closes with the last of them.
  std::shared_ptr<dxb::Backend> closing;
  {
    std::lock_guard<std::mutex> hold(gLock);
    closing = std::move(gBackend);
    gBackend.reset();
  }
  tLastError = DXB_OK;
  return 1;
}

// The code is kept per thread, so this must be called on the thread that made the failing call.
int DXBGetLastError(void) { return tLastError; }

int DXBGetAPIVersion(int, char* VersionText, DXBContext) {
  if (VersionText) OSLCopyText(VersionText, DXB_VERSION_TEXT_BYTES, kVersionText);
  return DXB_API_VERSION;
}

int DXBGetServerInfo(char* ServerName, char* TreeName, DXBValueStruct* List) {
  return Success(Call(List, [&] {
    if (!TreeName) return DXB_ERR_INVALID_REQUEST;
    std::shared_ptr<dxb::Backend> backend;
    // A live context answers from its own backend, even after DXBTerminate. Without a list,
    // without a context or with a released one, the store opened by DXBInit answers instead.
    if (List && List->Context && !List->Context->Released.load())
      backend = List->Context->Backend;
    else
      backend = CurrentBackend();
    if (!backend) return DXB_ERR_INVALID_CONTEXT;
    std::string server;
    int code = backend->ServerName(server);
    if (code != DXB_OK) return code;
    // The comparison is >= because the terminating zero needs a byte: the longest name that fits
    // is one character shorter than the buffer. Both are checked before either is copied, so a
    // failure writes neither.
    if (server.size() >= DXB_SERVER_NAME_BYTES || backend->TreeName().size() >= DXB_TREE_NAME_BYTES)
      return DXB_ERR_INSUFFICIENT_BUFFER;
    CopyOut(ServerName, DXB_SERVER_NAME_BYTES, server);
    CopyOut(TreeName, DXB_TREE_NAME_BYTES, backend->TreeName());
    return DXB_OK;
  }));
}

DXBContext DXBAuthenticate(const char*, const char* ObjectName, const char* Password) {
  DXBContext context = nullptr;
  Call(nullptr, [&] {
    if (dxb::InjectFailure(dxb::Injectable::Authenticate)) return DXB_ERR_SYSTEM_FAILURE;
    std::shared_ptr<dxb::Backend> backend = CurrentBackend();
    if (!backend) return DXB_ERR_INVALID_CONTEXT;
    std::unique_ptr<dxb::Session> session;
    int code;
    // Name and password both null asks for a login without a name. Just one of them null fails
    // without reaching the backend, while an empty string counts as given.
    if (!ObjectName && !Password) {
      code = backend->Login(std::nullopt, {}, session);
    } else if (!ObjectName || !Password) {
      code = DXB_ERR_FAILED_AUTHENTICATION;
    } else {
      std::string name;
      // There is no list yet and so no name context; the name is resolved against an empty one.
      code = dxb::ResolveName(backend->TreeName(), {}, ObjectName, name);
      if (code == DXB_OK) code = backend->Login(std::string_view(name), Password, session);
    }
    if (code != DXB_OK) return code;
    auto* made = new (std::nothrow) DXBContextRec;
    if (!made) return DXB_ERR_NO_MEMORY;
    made->Backend = std::move(backend);
    made->Session = std::move(session);
    // Set as the last step, so every failure returns null and leaves its code in tLastError. The
    // new record starts with the one reference that DXBRelease gives back.
    context = made;
    return DXB_OK;
  });
  return context;
}

int DXBRelease(DXBContext Context) {
  // The exchange lets only the first call drop the caller's reference, even when two threads race.
  // A repeated call returns 0, but it is valid only while a list still holds the record.
  if (!Context || Context->Released.exchange(true)) return 0;
  Unreference(Context);
  return 1;
}

DXBValueStruct* DXBCreateValueStruct(DXBContext Context, const char* NameContext) {
  DXBValueStruct* list = nullptr;
  Call(nullptr, [&] {
    if (dxb::InjectFailure(dxb::Injectable::CreateValueStruct)) return DXB_ERR_SYSTEM_FAILURE;
    // A null context is accepted as long as no name context is given. Such a list can hold values,
    // for instance the attribute names for DXBCreateObject, but SessionOf refuses it for calls
    // that need a session.
    if (Context && Context->Released.load()) return DXB_ERR_INVALID_CONTEXT;
    std::string resolved;
    bool hasNameContext = NameContext && *NameContext;
    if (hasNameContext) {
      if (!Context) return DXB_ERR_INVALID_CONTEXT;
      // Resolved against an empty name context, so the list stores the resolved name rather than
      // the caller's spelling.
      int code = dxb::ResolveName(Context->Backend->TreeName(), {}, NameContext, resolved);
      if (code != DXB_OK) return code;
    }
    list = NewList(Context, hasNameContext ? &resolved : nullptr);
    return list ? DXB_OK : DXB_ERR_NO_MEMORY;
  });
  return list;
}

// Makes an empty list with the same context and name context; the values aren't copied. The result
// code goes to tLastError, so the source list's LastError is unchanged.
DXBValueStruct* DXBShareContext(const DXBValueStruct* List) {
  if (!List) return nullptr;
  DXBValueStruct* list = nullptr;
  Call(nullptr, [&] {
    if (List->Context && List->Context->Released.load()) return DXB_ERR_INVALID_CONTEXT;
    std::string nameContext = List->NameContext ? List->NameContext : "";
    list = NewList(List->Context, List->NameContext ? &nameContext : nullptr);
    return list ? DXB_OK : DXB_ERR_NO_MEMORY;
  });
  return list;
}

int DXBSetValueStructContext(const char* Name, DXBValueStruct* List) {
  return Success(WithSession(List, [&](dxb::Session& session, dxb::Backend& backend) {
    // A single dot keeps the present name context, while a null or empty name, handled next,
    // removes it.
    if (Name && std::string_view(Name) == ".") return DXB_OK;
    if (!Name || !*Name) {
      free(List->NameContext);
      List->NameContext = nullptr;
      return DXB_OK;
    }
    std::string name;
    // Resolved relative to the name context being replaced, so successive calls can step through
    // the tree. The lookup that follows makes the call fail if the session can't give the object's
    // details.
    int code = Resolve(backend, List, Name, name);
    dxb::ObjectDetails details;
    if (code == DXB_OK) code = session.Details(name, details);
    if (code != DXB_OK) return code;
    // Copied before the old string is freed, so running out of memory leaves the list with its
    // previous name context.
    char* copy = strdup(details.Name.c_str());
    if (!copy) return DXB_ERR_NO_MEMORY;
    free(List->NameContext);
    List->NameContext = copy;
    return DXB_OK;
  }));
}

int DXBFreeValues(DXBValueStruct* List) {
  if (!List) return 0;
  ClearValues(List);
  List->LastError = DXB_OK;
  return 1;
}

int DXBDestroyValueStruct(DXBValueStruct* List) {
  if (!List) return 1;
  ClearValues(List);
  free(List->Values);
  free(List->NameContext);
  // This may be the last reference, in which case the session ends here rather than in DXBRelease.
  // The context must not be used through this list afterwards.
  Unreference(List->Context);
  free(List);
  return 1;
}

int DXBAddValue(const char* Text, DXBValueStruct* List) {
  if (!List) return 0;
  return Success(Call(List, [&] {
    if (!Text) return DXB_ERR_INVALID_REQUEST;
    std::string_view text(Text);
    // A text of exactly DXB_VALUE_BYTES characters is refused, since the terminating zero would no
    // longer fit in that size. A refused text leaves the values already in the list untouched.
    if (text.size() >= DXB_VALUE_BYTES) return DXB_ERR_INVALID_REQUEST;
    return Append(List, text) ? DXB_OK : DXB_ERR_NO_MEMORY;
  }));
}

int DXBRead(const char* Object, const char* Attribute, DXBValueStruct* List) {
  return Read(Object, Attribute, List);
}

int DXBReadDN(const char* Object, const char* Attribute, DXBValueStruct* List) {
  return Read(Object, Attribute, List);
}

int DXBWrite(const char* Object, const char* Attribute, DXBValueStruct* List) {
  return Write(Object, Attribute, List);
}

int DXBWriteDN(const char* Object, const char* Attribute, DXBValueStruct* List) {
  return Write(Object, Attribute, List);
}

// The syntax argument is ignored, and the write takes the same path as DXBWrite and DXBWriteDN.
int DXBWriteTyped(const char* Object, const char* Attribute, int, DXBValueStruct* List) {
  return Write(Object, Attribute, List);
}

int DXBIsObject(const char* Name, DXBValueStruct* List) {
  // 0 covers a missing object as well as any other failure, so a caller that needs the difference
  // must look at the list's LastError.
  return DXBGetObjectDetails(Name, nullptr, nullptr, nullptr, List);
}

int DXBGetObjectDetails(const char* Name, char* ClassName, unsigned* Flags, char* FullName,
                        DXBValueStruct* List) {
  return Success(WithSession(List, [&](dxb::Session& session, dxb::Backend& backend) {
    std::string name;
    int code = Resolve(backend, List, Name, name);
    dxb::ObjectDetails details;
    if (code == DXB_OK) code = session.Details(name, details);
    // The outputs are written only past this point, so a failed call leaves the caller's buffers
    // and flags as they were.
    if (code != DXB_OK) return code;
    CopyOut(ClassName, DXB_CLASS_NAME_BYTES, details.Class);
    CopyOut(FullName, DXB_NAME_BYTES, details.Name);
    if (Flags)
      *Flags = (details.Container ? DXB_OBJECT_CONTAINER : 0u) |
               (details.HasSubordinates ? DXB_OBJECT_HAS_SUBORDINATES : 0u);
    return DXB_OK;
  }));
}

int DXBVerifyPassword(const char* Name, const char* Password, DXBValueStruct* List) {
  return Success(WithSession(List, [&](dxb::Session& session, dxb::Backend& backend) {
    std::string name;
    int code = Resolve(backend, List, Name, name);
    if (code == DXB_OK && !Password) code = DXB_ERR_FAILED_AUTHENTICATION;
    return code == DXB_OK ? session.VerifyPassword(name, Password) : code;
  }));
}

int DXBChangePasswordEx(const char* Object, const char* OldPassword, const char* NewPassword,
                        DXBValueStruct* List) {
  return Success(WithSession(List, [&](dxb::Session& session, dxb::Backend& backend) {
    std::string name;
    int code = Resolve(backend, List, Object, name);
    if (code == DXB_OK && !NewPassword) code = DXB_ERR_INVALID_REQUEST;
    if (code != DXB_OK) return code;
    // A null old password is passed on as null, while an empty one becomes a pointer to an empty
    // string, so the session can tell the two apart.
    if (!OldPassword) return session.ChangePassword(name, nullptr, NewPassword);
    std::string old(OldPassword);
    return session.ChangePassword(name, &old, NewPassword);
  }));
}

int DXBCreateObject(const char* Name, const char* ClassName, const DXBValueStruct* AttributeNames,
                    const DXBValueStruct* Values, DXBValueStruct* List) {
  return Success(WithSession(List, [&](dxb::Session& session, dxb::Backend& backend) {
    std::string name;
    int code = Resolve(backend, List, Name, name);
    if (code != DXB_OK) return code;
    // The two lists run in parallel, with value i belonging to name i. A null list counts as
    // empty, so null for both creates the object without initial values.
    unsigned names = AttributeNames ? AttributeNames->Count : 0;
    unsigned values = Values ? Values->Count : 0;
    if (!ClassName || names != values) return DXB_ERR_INVALID_REQUEST;
    std::vector<dxb::InitialValue> initial;
    initial.reserve(names);
    for (unsigned i = 0; i < names; ++i) {
      std::string_view entry = AttributeNames->Values[i];
      // Each entry is the syntax letter followed by the attribute's name; the
      // attribute's definition decides the syntax, so the letter is only checked.
      if (entry.size() < 2 || (entry[0] != 'S' && entry[0] != 's' && entry[0] != 'D' && entry[0] != 'd'))
        return DXB_ERR_INVALID_REQUEST;
      // An entry "SName" gives the attribute "Name". A lone "S" was refused above because no name
      // would be left.
      initial.push_back({std::string(entry.substr(1)), Values->Values[i]});
    }
    return session.Create(name, ClassName, initial, NameContextOf(List));
  }));
}

int DXBDeleteObject(const char* Name, int WithSubordinates, DXBValueStruct* List) {
  return Success(WithSession(List, [&](dxb::Session& session, dxb::Backend& backend) {
    std::string name;
    int code = Resolve(backend, List, Name, name);
    return code == DXB_OK ? session.Delete(name, WithSubordinates != 0) : code;
  }));
}

int DXBRenameObject(const char* Object, const char* NewName, DXBValueStruct* List) {
  return Success(WithSession(List, [&](dxb::Session& session, dxb::Backend& backend) {
    std::string name, newName;
    int code = Resolve(backend, List, Object, name);
    // The new name is resolved like the old one, against the list's name context and not against
    // the container of the object being renamed.
    if (code == DXB_OK) code = Resolve(backend, List, NewName, newName);
    return code == DXB_OK ? session.Rename(name, newName) : code;
  }));
}

int DXBEnumerateObjects(const char* Container, const char* ClassName, unsigned Flags,
                        DXBValueStruct* List) {
  if (!List) return 0;
  // Container and ClassName must not point into this list's values, because they are freed here
  // before either is read.
  ClearValues(List);
  WithSession(List, [&](dxb::Session& session, dxb::Backend& backend) {
    std::string name;
    int code = Resolve(backend, List, Container, name);
    if (code != DXB_OK) return code;
    std::string cls = ClassName ? ClassName : "";
    std::vector<dxb::ListedObject> objects;
    // A null class name asks for no class filter, whereas an empty one is passed on as a filter.
    // Flag bits other than DXB_ENUM_SUBTREE have no effect.
    code = session.List(name, ClassName ? &cls : nullptr, Flags & DXB_ENUM_SUBTREE, objects);
    if (code != DXB_OK) return code;
    std::vector<std::string> names;
    names.reserve(objects.size());
    for (dxb::ListedObject& o : objects) names.push_back(std::move(o.Name));
    return Fill(List, names);
  });
  return int(List->Count);
}

DXBEnumStruct* DXBCreateEnumStruct(DXBValueStruct* List) {
  DXBEnumStruct* enumeration = nullptr;
  Call(List, [&] {
    enumeration = new (std::nothrow) DXBEnumStruct;
    if (!enumeration) return DXB_ERR_NO_MEMORY;
    // An enumeration works only with lists of this same context. Made without a list, it has a
    // null context, which no list with a session can match.
    enumeration->Context = List ? List->Context : nullptr;
    return DXB_OK;
  });
  return enumeration;
}

const char* DXBEnumerateObjectsEx(const char* Container, const char* ClassName, unsigned Flags,
                                  char* ObjectClass, DXBEnumStruct* Enumeration,
                                  DXBValueStruct* List) {
  const char* result = nullptr;
  WithSession(List, [&](dxb::Session& session, dxb::Backend& backend) {
    if (!Enumeration) return DXB_ERR_INVALID_REQUEST;
    if (Enumeration->Context != List->Context) return DXB_ERR_INVALID_ITERATION;
    std::string name;
    int code = Resolve(backend, List, Container, name);
    if (code != DXB_OK) return code;
    std::string key = dxb::FoldCase(name);
    std::string cls = ClassName ? dxb::FoldCase(ClassName) : "";
    // Other bits are dropped before the comparison, so they can't restart a walk.
    Flags &= DXB_ENUM_SUBTREE;
    DXBEnumStruct& e = *Enumeration;
    // A call with the same arguments continues the walk, and a change in any of them starts a new
    // one. This also holds at the end: repeating the arguments keeps returning null instead of
    // starting over.
    if (!e.Started || e.Container != key || e.HasClass != (ClassName != nullptr) || e.Class != cls ||
        e.Flags != Flags) {
      // Cleared before listing, so that if the listing fails the next call starts afresh instead
      // of continuing a half-made walk.
      e.Started = false;
      e.Objects.clear();
      e.Next = 0;
      // The listing gets the class name as the caller wrote it; the folded form serves only for
      // comparing calls.
      std::string wanted = ClassName ? ClassName : "";
      code = session.List(name, ClassName ? &wanted : nullptr, Flags != 0, e.Objects);
      if (code != DXB_OK) return code;
      e.Started = true;
      e.Container = std::move(key);
      e.HasClass = ClassName != nullptr;
      e.Class = std::move(cls);
      e.Flags = Flags;
    }
    // With three objects, three calls return names and the fourth finds Next at 3 and returns null
    // with DXB_OK. Null with another code is a failure, so callers must check LastError to know
    // that the walk is complete.
    if (e.Next < e.Objects.size()) {
      const dxb::ListedObject& o = e.Objects[e.Next++];
      CopyOut(ObjectClass, DXB_CLASS_NAME_BYTES, o.Class);
      // The string belongs to the enumeration and is valid until a new walk starts or the
      // enumeration is destroyed. The caller must not free it.
      result = o.Name.c_str();
    }
    return DXB_OK;
  });
  return result;
}

int DXBDestroyEnumStruct(DXBEnumStruct* Enumeration, DXBValueStruct* List) {
  // Deleting null does nothing. The list serves only to take the result code and may be null, so
  // the enumeration can be destroyed after its list.
  delete Enumeration;
  if (List) List->LastError = DXB_OK;
  return 1;
}

int DXBDefineAttribute(const char* Name, const char* ObjectID, int Syntax, int SingleValued,
                       int Immediate, int PublicRead, DXBValueStruct* List) {
  return Success(WithSession(List, [&](dxb::Session& session, dxb::Backend&) {
    if (!Name) return DXB_ERR_INVALID_REQUEST;
    dxb::AttributeDefinition d;
    d.Name = Name;
    d.ObjectID = ObjectID ? ObjectID : "";
    if (Syntax == 's' || Syntax == 'S')
      d.Syntax = 'S';
    else if (Syntax == 'd' || Syntax == 'D')
      d.Syntax = 'D';
    else
      return DXB_ERR_INVALID_REQUEST;
    d.Flags = (SingleValued ? dxb::ATTRIBUTE_SINGLE_VALUED : 0u) |
              (Immediate ? dxb::ATTRIBUTE_IMMEDIATE : 0u) |
              (PublicRead ? dxb::ATTRIBUTE_PUBLIC_READ : 0u);
    return session.DefineAttribute(d);
  }));
}

int DXBDefineClass(const char* Name, const char* ObjectID, int Container,
                   const DXBValueStruct* SuperClasses, const DXBValueStruct* Containment,
                   const DXBValueStruct* Naming, const DXBValueStruct* Mandatory,
                   const DXBValueStruct* Optional, DXBValueStruct* List) {
  return Success(WithSession(List, [&](dxb::Session& session, dxb::Backend&) {
    if (!Name) return DXB_ERR_INVALID_REQUEST;
    std::vector<std::string> supers = ValuesOf(SuperClasses);
    // The interface takes a list, but a class definition holds a single superclass, so more than
    // one is refused rather than cut short. With none, SuperClass keeps its initial value.
    if (supers.size() > 1) return DXB_ERR_INVALID_REQUEST;
    dxb::ClassDefinition d;
    d.Name = Name;
    d.ObjectID = ObjectID ? ObjectID : "";
    d.Container = Container != 0;
    if (!supers.empty()) d.SuperClass = supers[0];
    d.Containment = ValuesOf(Containment);
    d.Naming = ValuesOf(Naming);
    d.Mandatory = ValuesOf(Mandatory);
    d.Optional = ValuesOf(Optional);
    return session.DefineClass(d);
  }));
}

// Class and attribute names are handed to the session as given. They aren't object names, so
// neither the tree name nor the name context plays a part.
int DXBAddAttribute(const char* Attribute, const char* ClassName, DXBValueStruct* List) {
  return Success(WithSession(List, [&](dxb::Session& session, dxb::Backend&) {
    if (!Attribute || !ClassName) return DXB_ERR_INVALID_REQUEST;
    return session.AddAttribute(Attribute, ClassName);
  }));
}

int DXBUndefineClass(const char* Name, DXBValueStruct* List) {
  return Success(WithSession(List, [&](dxb::Session& session, dxb::Backend&) {
    return Name ? session.UndefineClass(Name) : DXB_ERR_INVALID_REQUEST;
  }));
}

int DXBUndefineAttribute(const char* Name, DXBValueStruct* List) {
  return Success(WithSession(List, [&](dxb::Session& session, dxb::Backend&) {
    return Name ? session.UndefineAttribute(Name) : DXB_ERR_INVALID_REQUEST;
  }));
}

int DXBGrantObjectRights(const char* Object, const char* Trustee, int Browse, int Create,
                         int Delete, int Password, int Supervisor, DXBValueStruct* List) {
  return Success(WithSession(List, [&](dxb::Session& session, dxb::Backend& backend) {
    std::string object, trustee;
    int code = Resolve(backend, List, Object, object);
    if (code == DXB_OK) code = Resolve(backend, List, Trustee, trustee);
    if (code != DXB_OK) return code;
    // Any nonzero argument sets its bit. All zeros still go to the session, as a rights mask of 0.
    unsigned rights = (Browse ? dxb::RIGHT_BROWSE : 0u) | (Create ? dxb::RIGHT_CREATE : 0u) |
                      (Delete ? dxb::RIGHT_DELETE : 0u) | (Password ? dxb::RIGHT_PASSWORD : 0u) |
                      (Supervisor ? dxb::RIGHT_SUPERVISOR : 0u);
    return session.GrantObjectRights(object, trustee, rights);
  }));
}

int DXBGrantAttributeRights(const char* Object, const char* Attribute, const char* Trustee,
                            int Read, int Write, int Supervisor, DXBValueStruct* List) {
  return Success(WithSession(List, [&](dxb::Session& session, dxb::Backend& backend) {
    std::string object, trustee;
    int code = Resolve(backend, List, Object, object);
    if (code == DXB_OK) code = Resolve(backend, List, Trustee, trustee);
    if (code != DXB_OK) return code;
    unsigned rights = (Read ? dxb::RIGHT_READ : 0u) | (Write ? dxb::RIGHT_WRITE : 0u) |
                      (Supervisor ? dxb::RIGHT_ATTRIBUTE_SUPERVISOR : 0u);
    // A null attribute stays an empty optional, which differs from an attribute with an empty
    // name. The view borrows the caller's string for the length of this call.
    std::optional<std::string_view> attribute;
    if (Attribute) attribute = Attribute;
    return session.GrantAttributeRights(object, attribute, trustee, rights);
  }));
}

}  // extern "C"
