// Directory operations made through the host: each runs with the libdxb login
// of the session that makes it (or the host's own login, perpetrator 0, for
// the server), and raises its host events only after the store accepted it.
// An update's events are wrapped in HVX_BEGIN_NAMEBASE_TRANSACTION and
// HVX_END_NAMEBASE_TRANSACTION; reads and logins have no markers.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "host.h"

namespace quillon {

// A client of the host: the server itself, or one login.
class Session {
 public:
  Session() = default;
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The host acting on its own behalf.
  int AsServer();
  // Logs in as `account` (libdxb name) from the given address (type 9:
  // two port bytes, four IPv4 bytes).
  int Login(const std::string& account, const std::string& password, uint32_t addressType,
            std::vector<uint8_t> address);
  int Logout();
  bool Active() const { return list_ != nullptr; }

  // Operations; verb is the request number put into the events (36 for a
  // replicated one).
  int Create(const std::string& name, const std::string& className,
             const std::vector<std::pair<std::string, std::string>>& values, uint32_t verb);
  int Delete(const std::string& name, bool subtree, uint32_t verb);
  enum class Change { Replace, Add, Remove };
  int Write(const std::string& object, const std::string& attribute, Change change,
            const std::vector<std::string>& values, uint32_t verb);
  int SetPassword(const std::string& object, const std::string* oldPassword,
                  const std::string& newPassword, uint32_t verb);
  int Read(const std::string& object, const std::string& attribute, uint32_t verb);
  int List(const std::string& container, uint32_t verb);
  int Search(const std::string& base, bool subtree, uint32_t verb);
  int Compare(const std::string& object, const std::string& attribute, const std::string& value, uint32_t verb);
  int Verify(const std::string& object, const std::string& password, uint32_t verb);
  int Details(const std::string& object, uint32_t verb);
  // Schema changes (the administrator only, as libdxb decides).
  int DefineAttribute(const std::string& name, bool nameSyntax, uint32_t verb);
  int DefineClass(const std::string& name, bool container, uint32_t verb);
  int UndefineAttribute(const std::string& name, uint32_t verb);
  int UndefineClass(const std::string& name, uint32_t verb);

  // A new last component (Rename) or a new parent (Move).
  int Rename(const std::string& object, const std::string& newLast, uint32_t verb);
  int Move(const std::string& object, const std::string& newParent, uint32_t verb);
  // Object rights (attribute empty) or rights on one attribute ("all": every
  // attribute), libdxb's rights bits as DXBGrantObjectRights and
  // DXBGrantAttributeRights take them (r1 the lowest bit); 0 removes a grant.
  int Grant(const std::string& object, const std::string& trustee, const std::string& attribute,
            unsigned rights, uint32_t verb);

 private:
  std::string Absolute(const std::string& name);
  int Relocate(const std::string& object, const std::string& newName, bool move, uint32_t verb);
  // One read record: `type` with the entry's ID at +entryOffset.
  void RaiseRead(uint32_t type, uint32_t verb, size_t entryOffset, uint32_t entry);
  // A schema change's record with the item's name at +44 (the pointer), in markers.
  void RaiseSchema(uint32_t type, const std::string& name, uint32_t verb);
  uint32_t Perpetrator() const { return account_; }

  DXBContext context_ = nullptr;  // own login; NULL for the server
  DXBValueStruct* list_ = nullptr;
  uint32_t account_ = 0;
  uint32_t connection_ = 0;
};

// Unlocks an account that the intruder limit locked.
int Unlock(const std::string& account);

// The value bytes of a text value in the form of an attribute's syntax.
std::string ValueForm(uint32_t syntax, const std::string& text);

}  // namespace quillon
