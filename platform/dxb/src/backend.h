// The library's inner interface: what a directory backend provides, below
// the C calls of dxb.h.
//
// The C layer (api.cpp) owns value lists, contexts, name resolution and
// failure injection; a backend owns the data, the schema checks and the
// rights. Today there is one backend, the embedded SQLite store
// (embedded.cpp); one over a network directory can be added beside it
// without touching the C layer or its callers.
//
// Every name a backend is given is absolute and well formed (names.h has
// made it so); attribute and class names are as the caller wrote them.
// Every method returns 0 or a negative DXB_ERR_* code, never throws, and may
// be called from many threads at once on one object.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dxb {

// Object rights (DXBGrantObjectRights r1..r5).
constexpr unsigned RIGHT_BROWSE = 0x01;
constexpr unsigned RIGHT_CREATE = 0x02;
constexpr unsigned RIGHT_DELETE = 0x04;
constexpr unsigned RIGHT_PASSWORD = 0x08;
constexpr unsigned RIGHT_SUPERVISOR = 0x10;
// Attribute rights (DXBGrantAttributeRights r1..r3).
constexpr unsigned RIGHT_READ = 0x01;
constexpr unsigned RIGHT_WRITE = 0x02;
constexpr unsigned RIGHT_ATTRIBUTE_SUPERVISOR = 0x04;

// Attribute definition flags.
constexpr unsigned ATTRIBUTE_SINGLE_VALUED = 0x1;
constexpr unsigned ATTRIBUTE_IMMEDIATE = 0x2;
constexpr unsigned ATTRIBUTE_PUBLIC_READ = 0x4;

struct AttributeDefinition {
  std::string Name;
  std::string ObjectID;  // empty: none
  char Syntax = 'S';     // 'S' text, 'D' name
  unsigned Flags = 0;    // ATTRIBUTE_*
};

struct ClassDefinition {
  std::string Name;
  std::string ObjectID;
  bool Container = false;
  std::string SuperClass;  // empty: Top
  std::vector<std::string> Containment, Naming, Mandatory, Optional;
};

struct ObjectDetails {
  std::string Name;   // stored absolute name
  std::string Class;
  bool Container = false;
  bool HasSubordinates = false;
};

struct ListedObject {
  std::string Name;
  std::string Class;
};

// One value given at creation: attribute and text, in the caller's order.
struct InitialValue {
  std::string Attribute;
  std::string Value;
};

// What one context may do: the operations of dxb.h for one login. Names of
// objects named in values (name-syntax attributes) resolve against
// `context` (absolute, empty for the root).
class Session {
 public:
  virtual ~Session() = default;

  virtual int Read(std::string_view object, std::string_view attribute,
                   std::vector<std::string>& values) = 0;
  virtual int Write(std::string_view object, std::string_view attribute,
                    std::span<const std::string> values, std::string_view context) = 0;
  virtual int Details(std::string_view object, ObjectDetails& details) = 0;
  virtual int List(std::string_view container, const std::string* className, bool subtree,
                   std::vector<ListedObject>& objects) = 0;
  virtual int Create(std::string_view object, std::string_view className,
                     std::span<const InitialValue> values, std::string_view context) = 0;
  virtual int Delete(std::string_view object, bool subtree) = 0;
  // Gives `object` the absolute name `newName` (a new last component and/or
  // a new parent); the objects below it follow.
  virtual int Rename(std::string_view object, std::string_view newName) = 0;

  // 0 when the password is right, DXB_ERR_FAILED_AUTHENTICATION when not.
  virtual int VerifyPassword(std::string_view object, std::string_view password) = 0;
  virtual int ChangePassword(std::string_view object, const std::string* oldPassword,
                             std::string_view newPassword) = 0;

  virtual int DefineAttribute(const AttributeDefinition& definition) = 0;
  virtual int DefineClass(const ClassDefinition& definition) = 0;
  virtual int AddAttribute(std::string_view attribute, std::string_view className) = 0;
  virtual int UndefineClass(std::string_view className) = 0;
  virtual int UndefineAttribute(std::string_view attribute) = 0;

  virtual int GrantObjectRights(std::string_view object, std::string_view trustee,
                                unsigned rights) = 0;
  // No `attribute`: the grant covers all attributes.
  virtual int GrantAttributeRights(std::string_view object, std::optional<std::string_view> attribute,
                                   std::string_view trustee, unsigned rights) = 0;
};

// One directory tree.
class Backend {
 public:
  virtual ~Backend() = default;
  // The tree's name as stored; fixed for the backend's lifetime.
  virtual const std::string& TreeName() const = 0;
  // The directory server's own object.
  virtual int ServerName(std::string& name) = 0;
  // A session acting as `object` (password checked), or, with no object, a
  // session that is not logged in.
  virtual int Login(std::optional<std::string_view> object, std::string_view password,
                    std::unique_ptr<Session>& session) = 0;
};

struct Settings;
// Opens the backend the settings name (the embedded store at StorePath).
int OpenBackend(const Settings& settings, std::shared_ptr<Backend>& backend);

}  // namespace dxb
