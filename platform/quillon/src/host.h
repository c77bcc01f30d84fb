// The host's inside: one Host per process, holding the directory login, the
// entry and schema IDs, the client contexts, the connection table, the
// registrations with their delivery threads, and the loaded modules.
//
// The C calls of quillon.h (calls.cpp) and the directory operations
// (operations.cpp) that quillonrun's scripts make both go through it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "dxb.h"
#include "quillon.h"

namespace quillon {

// Settings (environment, read by Host::Start):
//   TAUDIT_QUILLON_ADMIN            the tree administrator's name (libdxb form)
//   TAUDIT_QUILLON_PASSWORD_FILE    the file holding its password (first line)
//   TAUDIT_QUILLON_DELIVERY_THREADS threads that deliver queued events (4)
//   TAUDIT_QUILLON_QUEUE            operations whose events may wait in the queue (256)
//   TAUDIT_QUILLON_INTRUDER_LIMIT   wrong passwords that lock an account (5, 0 off)
//   TAUDIT_QUILLON_FAIL             failure injection (failures.h)
struct Settings {
  std::string Admin;
  std::string PasswordFile;
  unsigned DeliveryThreads = 4;
  size_t QueueCapacity = 256;
  unsigned IntruderLimit = 5;
};
Settings ReadSettings();

// One host event with everything its pointers reach; the record is 8-byte
// aligned so that the host's own pointer fields sit where quillon.h puts them.
class Event {
 public:
  Event(uint32_t type, size_t size);
  uint32_t Type() const { return type_; }
  uint32_t Size() const { return uint32_t(size_); }
  const void* Record() const { return record_.get(); }
  uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(record_.get()); }
  intptr_t Extra = 0;

  void Word(size_t offset, uint32_t value);
  void Pointer(size_t offset, const void* target);
  // Copies into a block the event owns; returns where it lies.
  const void* Keep(const void* bytes, size_t size);
  const char16_t* KeepUTF16(std::u16string_view text);  // with its NUL

 private:
  uint32_t type_;
  size_t size_;
  std::unique_ptr<uint64_t[]> record_;
  std::vector<std::unique_ptr<uint64_t[]>> blocks_;
};
using EventList = std::vector<std::unique_ptr<Event>>;

// One entry as the host knows it; the ID stays with it across renames and
// still names it after a delete.
struct EntryInfo {
  std::string Name;   // absolute libdxb name
  std::string Class;
  bool Deleted = false;
};

struct SchemaInfo {
  std::string Name;
  uint32_t Syntax = HVX_SYNTAX_CI_STRING;
  bool IsClass = false;
};

struct Connection {
  uint32_t AddressType = HVX_ADDRESS_TCP;
  std::vector<uint8_t> Address;
  uint32_t Account = 0;
};

struct Registration {
  int Priority;
  uint32_t Type;
  HVXEventHandler Handler;
  const void* ModuleBase;  // the library the handler lies in
  int Running = 0;         // deliveries in progress (guarded by the host's delivery lock)
  bool Withdrawn = false;
};

struct Module {
  std::string Path, Name;
  void* Library = nullptr;
  const void* Base = nullptr;
  bool Running = false;
  RequestUnloadEntry RequestUnload = nullptr;
  XHModuleExitEntry Exit = nullptr;
};

struct ClientContext {
  bool LoggedIn = false;
  std::string Current;  // absolute name of the current entry, empty: none
};

struct Counters {
  std::atomic<uint64_t> Raised{0}, Delivered{0};
  std::atomic<uint64_t> UnknownContexts{0};  // calls naming no open client context
};

class Host {
 public:
  static Host& Instance();

  // Opens the store and logs in as the administrator. 0 or an error code;
  // `error` says why.
  int Start(const Settings& settings, std::string& error);
  // The orderly stop: drains the queue, ends every module, stops the threads.
  void Stop();
  bool Started() const { return admin_ != nullptr; }

  // ---- Modules
  // Loads a module; args empty: XHModuleInit, else ModuleMain (argc, argv).
  // 0 and the module's start-up result in *result, or an error.
  int LoadModule(const std::string& path, const std::vector<std::string>& args, int* result,
                 std::string& error);
  // Unloads a module by name or path; refused (QUIL_ERR_NO_ACCESS) when its
  // RequestUnload answers 1.
  int UnloadModule(const std::string& name);

  // ---- Delivery
  int Register(int priority, uint32_t type, HVXEventHandler handler);
  int Unregister(int priority, uint32_t type, HVXEventHandler handler);
  // Delivers the events of one operation, in order; `after` runs once every
  // handler has had them (queued ones too).
  void Raise(EventList events, std::function<void()> after = nullptr);
  // Waits until no queued event is left or being delivered.
  void Drain();
  Counters& Stats() { return stats_; }

  // ---- Names and IDs
  const std::string& Tree() const { return tree_; }
  const std::string& ServerName() const { return server_; }  // absolute
  // The ID of an existing entry (absolute name); 0 when it does not exist.
  uint32_t EntryID(const std::string& absolute);
  bool Entry(uint32_t id, EntryInfo& info);
  void EntryRenamed(uint32_t id, const std::string& newName);  // and the entries below it
  void EntryDeleted(uint32_t id);
  uint32_t SchemaID(std::string_view name, bool isClass = false);
  // The syntax number of an attribute the host defined.
  void DefineSyntax(std::string_view attribute, uint32_t syntax);
  bool Schema(uint32_t id, SchemaInfo& info);
  // alice.Users.ORG and CN=alice.OU=Users.O=ORG.T=T1 of an absolute name.
  std::string DottedName(const std::string& absolute);
  std::string TypedName(const std::string& absolute);
  // The absolute name of a dotted name, or empty.
  std::string FromDotted(std::string_view dotted);

  // ---- Contexts and connections
  int CreateContext(HCXContext& context);
  int WithContext(HCXContext context, const std::function<int(ClientContext&)>& work);
  int FreeContext(HCXContext context);
  size_t OpenContexts();
  DXBValueStruct* AdminList() { return adminList_; }  // used under adminLock_
  DXBContext AdminContext() { return admin_; }
  std::mutex& AdminLock() { return adminLock_; }
  uint32_t OpenConnection(uint32_t account, uint32_t addressType, std::vector<uint8_t> address);
  void CloseConnection(uint32_t number);
  bool ConnectionOf(uint32_t number, Connection& out);

  // Grants made through the host, as ACL masks: the mask now held for
  // (entry, trustee, attribute or pseudo ID) is set to `mask` (0 removes it);
  // returns the one it replaces (0: none).
  uint32_t SwapGrant(uint32_t entry, uint32_t trustee, uint32_t attribute, uint32_t mask);

  // ---- Intruder detection (the host's own, beside the store's attributes)
  unsigned IntruderLimit() const { return settings_.IntruderLimit; }
  bool Locked(uint32_t account);
  void SetLocked(uint32_t account, bool locked);
  uint32_t CountFailure(uint32_t account);  // the new count
  void ResetFailures(uint32_t account);

 private:
  Host() = default;
  void DeliveryLoop();
  void Deliver(const Event& event, int priority);
  std::string NamingAttribute(const std::string& className);
  void LoadSchema();

  Settings settings_;
  DXBContext admin_ = nullptr;
  DXBValueStruct* adminList_ = nullptr;
  std::mutex adminLock_;  // guards adminList_
  std::string tree_, server_;

  std::mutex namesLock_;  // guards the four tables below
  std::unordered_map<std::string, uint32_t> entryIDs_;  // folded absolute name -> ID
  std::vector<EntryInfo> entries_;                      // by ID - 1
  std::unordered_map<std::string, uint32_t> schemaIDs_; // folded name -> ID
  std::vector<SchemaInfo> schema_;                      // by ID - SCHEMA_ID_BASE
  std::unordered_map<std::string, std::string> naming_; // folded class name -> naming attribute

  std::mutex contextLock_;  // guards contexts_ and nextContext_
  std::map<HCXContext, ClientContext> contexts_;
  HCXContext nextContext_ = 1;

  std::mutex connectionLock_;  // guards connections_, nextConnection_, failures_, locked_
  std::map<uint32_t, Connection> connections_;
  uint32_t nextConnection_ = 1;
  std::map<uint32_t, uint32_t> failures_;
  std::map<uint32_t, bool> locked_;
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, uint32_t> grants_;  // guarded by connectionLock_

  std::mutex deliveryLock_;  // guards registrations_, queue_, busy_, stopping_
  std::condition_variable deliveryChanged_;
  std::vector<std::shared_ptr<Registration>> registrations_;
  struct Batch {
    EventList Events;
    std::function<void()> After;
  };
  std::deque<std::shared_ptr<Batch>> queue_;
  int busy_ = 0;  // batches being delivered
  bool stopping_ = false;
  std::vector<std::thread> threads_;

  std::mutex modulesLock_;  // guards modules_
  std::vector<std::unique_ptr<Module>> modules_;

  Counters stats_;
};

constexpr uint32_t SCHEMA_ID_BASE = 0x01000000;

// Case folding of names (ASCII), as libdxb compares them.
std::string Fold(std::string_view text);
std::u16string ToUTF16(std::string_view utf8);
std::string FromUTF16(const char16_t* text, size_t maxUnits);
// Writes text with its NUL into `units` units; QUIL_ERR_INSUFFICIENT_BUFFER
// (nothing written but an empty text) when it does not fit.
int CopyUTF16(std::u16string_view text, char16_t* out, size_t units);

}  // namespace quillon
