// The host's core: its directory login, entry and schema IDs, dotted names,
// client contexts, connections, registrations with queued and inline
// delivery, and the loading and unloading of modules.
#include "host.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <functional>

#include "embedded.h"  // the store's schema, read once at start-up
#include "settings.h"

namespace quillon {

namespace {

// Unset, empty, trailing text ("8x") or a value above 1000000 all give the fallback. A plain "0"
// is accepted as 0, so a caller that needs at least one must clamp the result itself.
unsigned EnvNumber(const char* name, unsigned fallback) {
  const char* text = getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  unsigned long value = strtoul(text, &end, 10);
  return *end == '\0' && value <= 1000000 ? unsigned(value) : fallback;
}

// A std::string cannot be built from a null pointer, so an unset variable becomes an empty text;
// Start treats unset and empty alike.
std::string EnvText(const char* name) {
  const char* text = getenv(name);
  return text ? text : "";
}

// Components of an absolute libdxb name, tree first.
std::vector<std::string> Components(const std::string& absolute) {
  std::vector<std::string> parts;
  // Starting at 1 steps over the leading backslash, and empty components are dropped:
  // \T1\ORG\alice gives T1, ORG, alice.
  size_t start = 1;
  while (start <= absolute.size()) {
    size_t end = absolute.find('\\', start);
    if (end == std::string::npos) end = absolute.size();
    if (end > start) parts.push_back(absolute.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// A component in the dotted forms: a full stop or equals sign inside it is
// escaped, so that its text cannot split the name or type it.
std::string Escape(const std::string& component) {
  std::string out;
  for (char c : component) {
    // The backslash is escaped as well, because FromDotted takes the character after one
    // literally: J.Doe is written J\.Doe and reads back as J.Doe.
    if (c == '.' || c == '=' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The registration whose handler this thread is running now, or null. Deliver sets it around each
// handler call; Unregister reads it to notice a handler that withdraws itself.
thread_local const Registration* tDelivering = nullptr;

}  // namespace

Settings ReadSettings() {
  Settings s;
  s.Admin = EnvText("TAUDIT_QUILLON_ADMIN");
  s.PasswordFile = EnvText("TAUDIT_QUILLON_PASSWORD_FILE");
  // With no delivery thread a queued batch would never be delivered, and with no room in the queue
  // Raise would wait for ever, so both are at least 1. The intruder limit may stay 0.
  s.DeliveryThreads = std::max(1u, EnvNumber("TAUDIT_QUILLON_DELIVERY_THREADS", 4));
  s.QueueCapacity = std::max(1u, EnvNumber("TAUDIT_QUILLON_QUEUE", 256));
  s.IntruderLimit = EnvNumber("TAUDIT_QUILLON_INTRUDER_LIMIT", 5);
  return s;
}

// Only A to Z change, so the bytes of multi-byte UTF-8 characters pass through and the length
// stays the same. EntryRenamed depends on that when it cuts a name at the length of its folded
// prefix.
std::string Fold(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::u16string ToUTF16(std::string_view utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char c = utf8[i];
    uint32_t cp = c;
    size_t n = 1;
    // Each test is only a lower bound on the lead byte, so the longest form must be tried first.
    // Example for two bytes: C3 A9 gives 3 << 6 | 0x29 = 0xE9.
    if (c >= 0xF0 && i + 3 < utf8.size()) {
      cp = (c & 0x07u) << 18 | (utf8[i + 1] & 0x3Fu) << 12 | (utf8[i + 2] & 0x3Fu) << 6 |
           (utf8[i + 3] & 0x3Fu);
      n = 4;
    } else if (c >= 0xE0 && i + 2 < utf8.size()) {
      cp = (c & 0x0Fu) << 12 | (utf8[i + 1] & 0x3Fu) << 6 | (utf8[i + 2] & 0x3Fu);
      n = 3;
    } else if (c >= 0xC0 && i + 1 < utf8.size()) {
      cp = (c & 0x1Fu) << 6 | (utf8[i + 1] & 0x3Fu);
      n = 2;
    }
    // Beyond 16 bits a surrogate pair is written. U+1F600 less 0x10000 is 0xF600; its upper part
    // 0x3D gives D83D and its low ten bits 0x200 give DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += char16_t(0xD800 + (cp >> 10));
      out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      out += char16_t(cp);
    }
    i += n;
  }
  return out;
}

// Reading ends at the NUL or after maxUnits, whichever comes first, so a full buffer without a NUL
// is not overrun. A null pointer gives an empty text.
std::string FromUTF16(const char16_t* text, size_t maxUnits) {
  std::string out;
  for (size_t i = 0; text != nullptr && i < maxUnits && text[i] != 0; ++i) {
    uint32_t cp = text[i];
    // The low half is looked at only while it lies within maxUnits. D83D DE00 becomes 0x10000 +
    // (0x3D << 10) + 0x200 = U+1F600, and the extra step of i keeps the low half from being
    // encoded again.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < maxUnits && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | cp >> 6);
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | cp >> 12);
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | cp >> 18);
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// With zero units there is no room even for the NUL, so out is left alone. Otherwise the NUL
// counts: five units of text need six units of buffer.
int CopyUTF16(std::u16string_view text, char16_t* out, size_t units) {
  if (units == 0) return QUIL_ERR_INSUFFICIENT_BUFFER;
  if (text.size() + 1 > units) {
    out[0] = 0;
    return QUIL_ERR_INSUFFICIENT_BUFFER;
  }
  memcpy(out, text.data(), text.size() * sizeof(char16_t));
  out[text.size()] = 0;
  return 0;
}

// ---- Event -------------------------------------------------------------------

Event::Event(uint32_t type, size_t size)
    : type_(type), size_(size), record_(new uint64_t[(size + 7) / 8 + 1]()) {}

// A field that would reach past the record's size is silently left out, so the same filling code
// can serve a shorter record.
void Event::Word(size_t offset, uint32_t value) {
  if (offset + 4 <= size_) StoreLE32(Bytes() + offset, value);
}

// Only the address is stored. The target must live as long as the event, which is what Keep and
// KeepUTF16 provide.
void Event::Pointer(size_t offset, const void* target) {
  if (offset + sizeof target <= size_) memcpy(Bytes() + offset, &target, sizeof target);
}

const void* Event::Keep(const void* bytes, size_t size) {
  // The size is rounded up to whole words plus at least one, so even zero bytes get a block with
  // an address. Growth of blocks_ moves only the owning pointers, so addresses returned earlier
  // stay valid.
  blocks_.emplace_back(new uint64_t[size / 8 + 1]());
  memcpy(blocks_.back().get(), bytes, size);
  return blocks_.back().get();
}

const char16_t* Event::KeepUTF16(std::u16string_view text) {
  // A string_view need not end in a NUL; the copy does, which is why one unit more than its size
  // can be kept.
  std::u16string copy(text);
  return static_cast<const char16_t*>(Keep(copy.c_str(), (copy.size() + 1) * sizeof(char16_t)));
}

// ---- Start and stop ------------------------------------------------------------

Host& Host::Instance() {
  static Host* host = new Host();  // lives as long as the process: modules may call late
  return *host;
}

int Host::Start(const Settings& settings, std::string& error) {
  settings_ = settings;
  if (settings_.Admin.empty() || settings_.PasswordFile.empty()) {
    error = "no administrator or password file given";
    return QUIL_ERR_INVALID_REQUEST;
  }
  std::string password;
  {
    std::ifstream in(settings_.PasswordFile);
    if (!in || !std::getline(in, password)) {
      error = "cannot read the password file " + settings_.PasswordFile;
      return QUIL_ERR_INVALID_REQUEST;
    }
  }
  if (!DXBInit()) {
    error = "cannot open the directory store";
    return DXBGetLastError();
  }
  admin_ = DXBAuthenticate("QUILLON", settings_.Admin.c_str(), password.c_str());
  // The password's text is overwritten as soon as the login call returns, whether or not the login
  // succeeded.
  std::fill(password.begin(), password.end(), '\0');
  if (admin_ == nullptr) {
    error = "the administrator's login failed";
    return DXBGetLastError();
  }
  adminList_ = DXBCreateValueStruct(admin_, nullptr);
  char serverName[DXB_SERVER_NAME_BYTES], treeName[DXB_TREE_NAME_BYTES];
  if (adminList_ == nullptr || !DXBGetServerInfo(serverName, treeName, adminList_)) {
    error = "cannot read the server's name";
    return QUIL_ERR_INVALID_CONTEXT;
  }
  server_ = serverName;
  tree_ = treeName;
  // A schema that cannot be read does not fail the start: LoadSchema then returns early, and
  // NamingAttribute answers from its fixed table or with CN.
  LoadSchema();
  // The host's own attributes, which the store does not define.
  SchemaID("ACL");
  SchemaID("kpwmPassword");
  SchemaID("Locked By Intruder");
  // The threads start last, so each error return above leaves none running that would have to be
  // joined.
  for (unsigned i = 0; i < settings_.DeliveryThreads; ++i) threads_.emplace_back([this] { DeliveryLoop(); });
  return 0;
}

// The order matters: queued events are drained while the handlers' code is still loaded, the
// modules end while the delivery threads can still finish calls they wait for, and only then do
// the threads stop and the login go.
void Host::Stop() {
  Drain();
  std::vector<std::unique_ptr<Module>> modules;
  {
    std::lock_guard<std::mutex> lock(modulesLock_);
    // The list is taken out under the lock and walked without it, so modulesLock_ is not held
    // while a module's Exit runs.
    modules.swap(modules_);
  }
  for (auto& module : modules) {
    if (module->Exit) module->Exit();
    {
      std::unique_lock<std::mutex> lock(deliveryLock_);
      // Marking comes before waiting: Deliver skips a marked registration even if it already
      // picked it as a target, so the wait below only has to outlast the calls already running.
      for (auto& r : registrations_)
        if (r->ModuleBase == module->Base) r->Withdrawn = true;
      deliveryChanged_.wait(lock, [&] {
        for (auto& r : registrations_)
          if (r->ModuleBase == module->Base && r->Running > 0) return false;
        return true;
      });
      std::erase_if(registrations_, [&](auto& r) { return r->ModuleBase == module->Base; });
    }
    // The handler pointers lead into the library, so it is closed only after its registrations are
    // gone and none of their calls is running.
    dlclose(module->Library);
  }
  {
    std::lock_guard<std::mutex> lock(deliveryLock_);
    // Set under the lock, so that a thread which has just tested its wait condition cannot fall
    // asleep and miss the wake-up that follows.
    stopping_ = true;
  }
  deliveryChanged_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
  if (adminList_) DXBDestroyValueStruct(adminList_);
  if (admin_) DXBRelease(admin_);
  // Cleared so that Started() answers false after the stop.
  adminList_ = nullptr;
  admin_ = nullptr;
}

// ---- Modules ----------------------------------------------------------------------

int Host::LoadModule(const std::string& path, const std::vector<std::string>& args, int* result,
                     std::string& error) {
  // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a later call;
  // RTLD_LOCAL keeps one module's symbols from serving another's lookups.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    error = why ? why : "dlopen failed";
    return QUIL_ERR_INVALID_REQUEST;
  }
  auto module = std::make_unique<Module>();
  module->Path = path;
  // Without a slash rfind returns npos, and npos + 1 is 0, so a bare file name is kept whole.
  module->Name = path.substr(path.rfind('/') + 1);
  module->Library = library;
  auto init = reinterpret_cast<XHModuleInitEntry>(dlsym(library, "XHModuleInit"));
  auto main = reinterpret_cast<ModuleMainEntry>(dlsym(library, "ModuleMain"));
  module->RequestUnload = reinterpret_cast<RequestUnloadEntry>(dlsym(library, "RequestUnload"));
  module->Exit = reinterpret_cast<XHModuleExitEntry>(dlsym(library, "XHModuleExit"));
  Dl_info info{};
  // Any address inside the library will do: dladdr turns it into the load base. Register derives
  // the same base from a handler's address, and that is how registrations are matched to their
  // module.
  void* anchor = init ? reinterpret_cast<void*>(init) : reinterpret_cast<void*>(main);
  if (anchor == nullptr || dladdr(anchor, &info) == 0) {
    dlclose(library);
    error = "no module entry point";
    return QUIL_ERR_INVALID_REQUEST;
  }
  module->Base = info.dli_fbase;
  // The unique_ptr is about to move into the list, so the plain pointer is kept for recording the
  // start-up result below.
  Module* loaded = module.get();
  {
    std::lock_guard<std::mutex> lock(modulesLock_);
    modules_.push_back(std::move(module));
  }
  int started;
  // ModuleMain runs if there are arguments or if it is the only entry point. Arguments for a
  // module that has only XHModuleInit are not passed on.
  if (!args.empty() && main != nullptr) {
    std::vector<std::string> copies;
    copies.push_back(path);
    copies.insert(copies.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers are taken only after copies is complete, since its growth would move the
    // strings. A path and two arguments give argc 3 and four pointers, the last one null.
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    started = main(int(copies.size()), argv.data());
  } else if (init != nullptr) {
    started = init(nullptr, nullptr);
  } else {
    started = main(0, nullptr);
  }
  // A nonzero start-up result is not a load error: the module stays loaded, the event shows LOADED
  // without RUNNING, and the caller finds the value in *result.
  loaded->Running = started == 0;
  if (result) *result = started;

  auto event = std::make_unique<Event>(HVX_CHANGE_MODULE_STATE, sizeof(ModuleStateRecord));
  event->Word(offsetof(ModuleStateRecord, Flags),
              HVX_MODULE_STATE_LOADED | (loaded->Running ? HVX_MODULE_STATE_RUNNING : 0));
  // At most MODULE_NAME_BYTES - 1 bytes are copied into a record that began zeroed, so a longer
  // name is cut and still ends in a NUL.
  strncpy(reinterpret_cast<char*>(event->Bytes()) + offsetof(ModuleStateRecord, Name),
          loaded->Name.c_str(), MODULE_NAME_BYTES - 1);
  EventList events;
  events.push_back(std::move(event));
  // Raised after the entry point has run, so a module that registered for this type there also
  // hears of its own loading.
  Raise(std::move(events));
  return 0;
}

int Host::UnloadModule(const std::string& name) {
  std::unique_ptr<Module> module;
  {
    std::lock_guard<std::mutex> lock(modulesLock_);
    auto it = std::find_if(modules_.begin(), modules_.end(),
                           [&](auto& m) { return m->Name == name || m->Path == name; });
    if (it == modules_.end()) return QUIL_ERR_NO_SUCH_ENTRY;
    // The question is asked while modulesLock_ is held, so RequestUnload must not load or unload
    // modules itself. A module without this entry point cannot refuse.
    if ((*it)->RequestUnload && (*it)->RequestUnload() == 1) return QUIL_ERR_NO_ACCESS;
    module = std::move(*it);
    modules_.erase(it);
  }
  // Exit runs first and without modulesLock_, so the module can withdraw its own registrations;
  // the sweep below takes the rest.
  if (module->Exit) module->Exit();
  // Whatever registration the module left is withdrawn before its code goes.
  {
    std::unique_lock<std::mutex> lock(deliveryLock_);
    for (auto& r : registrations_)
      if (r->ModuleBase == module->Base) r->Withdrawn = true;
    // The wait releases the lock so that Deliver can lower Running. It must not be reached from
    // one of this module's own handlers, whose count could not fall until the wait ended.
    deliveryChanged_.wait(lock, [&] {
      for (auto& r : registrations_)
        if (r->ModuleBase == module->Base && r->Running > 0) return false;
      return true;
    });
    std::erase_if(registrations_, [&](auto& r) { return r->ModuleBase == module->Base; });
  }
  dlclose(module->Library);

  // Built after the library is closed, so only the remaining modules can receive it; the name is
  // still at hand in the Module object.
  auto event = std::make_unique<Event>(HVX_CHANGE_MODULE_STATE, sizeof(ModuleStateRecord));
  event->Word(offsetof(ModuleStateRecord, Flags), HVX_MODULE_STATE_UNLOADED);
  strncpy(reinterpret_cast<char*>(event->Bytes()) + offsetof(ModuleStateRecord, Name),
          module->Name.c_str(), MODULE_NAME_BYTES - 1);
  EventList events;
  events.push_back(std::move(event));
  Raise(std::move(events));
  return 0;
}

// ---- Delivery ------------------------------------------------------------------------

int Host::Register(int priority, uint32_t type, HVXEventHandler handler) {
  if (handler == nullptr || (priority != HSX_PRIORITY_INLINE && priority != HSX_PRIORITY_QUEUED))
    return QUIL_ERR_INVALID_REQUEST;
  if (type >= HVX_EVENT_TYPE_COUNT) return QUIL_ERR_INVALID_EVENT_TYPE;
  Dl_info info{};
  // If no library is found for the handler the base is null, and the registration then belongs to
  // no loaded module's sweep.
  const void* base = dladdr(reinterpret_cast<void*>(handler), &info) ? info.dli_fbase : nullptr;
  std::lock_guard<std::mutex> lock(deliveryLock_);
  if (stopping_) return QUIL_ERR_HOST_STOPPING;
  // Only the same priority, type and handler together count as a duplicate; one handler may be
  // registered for several types, or both inline and queued.
  for (auto& r : registrations_)
    if (r->Priority == priority && r->Type == type && r->Handler == handler) return QUIL_ERR_ALREADY_REGISTERED;
  auto r = std::make_shared<Registration>(Registration{priority, type, handler, base});
  registrations_.push_back(std::move(r));
  return 0;
}

int Host::Unregister(int priority, uint32_t type, HVXEventHandler handler) {
  std::unique_lock<std::mutex> lock(deliveryLock_);
  auto it = std::find_if(registrations_.begin(), registrations_.end(), [&](auto& r) {
    return r->Priority == priority && r->Type == type && r->Handler == handler;
  });
  if (it == registrations_.end()) return QUIL_ERR_NOT_REGISTERED;
  // This reference keeps the registration alive after the list lets go of it, for the mark and the
  // wait below. Deliver's target list does the same for a call in progress.
  std::shared_ptr<Registration> r = *it;
  registrations_.erase(it);
  r->Withdrawn = true;
  // No delivery of it runs or can start once this returns (unless the
  // handler withdraws itself, which cannot wait for its own call).
  if (tDelivering != r.get()) deliveryChanged_.wait(lock, [&] { return r->Running == 0; });
  return 0;
}

void Host::Deliver(const Event& event, int priority) {
  std::vector<std::shared_ptr<Registration>> targets;
  {
    // The targets are copied under the lock and called without it, so a handler may itself
    // register, withdraw or raise events.
    std::lock_guard<std::mutex> lock(deliveryLock_);
    for (auto& r : registrations_)
      if (r->Type == event.Type() && r->Priority == priority) targets.push_back(r);
  }
  for (auto& r : targets) {
    {
      std::lock_guard<std::mutex> lock(deliveryLock_);
      // The test and the count share one hold of the lock. Unregister therefore either marks
      // first, and the call is skipped, or sees Running above 0 and waits.
      if (r->Withdrawn) continue;
      ++r->Running;
    }
    // A handler can cause another inline delivery on this same thread, so the outer registration
    // is put back afterwards rather than null.
    const Registration* outer = tDelivering;
    tDelivering = r.get();
    r->Handler(event.Type(), event.Size(), event.Record(), event.Extra);
    tDelivering = outer;
    stats_.Delivered.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> lock(deliveryLock_);
      --r->Running;
    }
    deliveryChanged_.notify_all();
  }
}

// The records of one update (HVX_BEGIN_NAMEBASE_TRANSACTION ... _END) reach the
// handlers as one unit, one update at a time, in queued and inline delivery:
// a module that groups events by the transaction markers sees no event of
// another update between the markers of one. Records of reads and logins,
// which have no markers, go to any thread at any time.
namespace {
std::mutex gUpdateLock;

bool IsUpdate(const EventList& events) {
  for (auto& e : events)
    if (e->Type() == HVX_BEGIN_NAMEBASE_TRANSACTION) return true;
  return false;
}
}  // namespace

// Each path runs `after` once: at once for no events, after inline delivery when nothing is
// queued, on the delivery thread otherwise, or here if the host is stopping.
void Host::Raise(EventList events, std::function<void()> after) {
  if (events.empty()) {
    if (after) after();
    return;
  }
  stats_.Raised.fetch_add(events.size(), std::memory_order_relaxed);
  // One pass finds which kinds of delivery are needed, so events that nobody registered for never
  // enter the queue.
  bool inlined = false, queued = false;
  {
    std::lock_guard<std::mutex> lock(deliveryLock_);
    for (auto& r : registrations_)
      for (auto& e : events)
        if (r->Type == e->Type()) (r->Priority == HSX_PRIORITY_QUEUED ? queued : inlined) = true;
  }
  if (inlined) {
    // The lock is created open and taken only for an update, so reads and logins do not wait for
    // one another here.
    std::unique_lock<std::mutex> update(gUpdateLock, std::defer_lock);
    if (IsUpdate(events)) update.lock();
    for (auto& e : events) Deliver(*e, HSX_PRIORITY_INLINE);
  }
  if (!queued) {
    if (after) after();
    return;
  }
  // The events move into the batch only now, because inline delivery above still needed them.
  auto batch = std::make_shared<Batch>(Batch{std::move(events), std::move(after)});
  std::unique_lock<std::mutex> lock(deliveryLock_);
  // A full queue makes the operation wait: nothing is dropped.
  deliveryChanged_.wait(lock, [&] { return queue_.size() < settings_.QueueCapacity || stopping_; });
  if (stopping_) {
    // Released first, since `after` may call back into methods that take deliveryLock_.
    lock.unlock();
    if (batch->After) batch->After();
    return;
  }
  queue_.push_back(std::move(batch));
  // One condition variable serves delivery threads, full-queue waiters, Drain and withdrawals
  // alike; waking a single waiter could wake one that cannot use the change.
  deliveryChanged_.notify_all();
}

void Host::DeliveryLoop() {
  std::unique_lock<std::mutex> lock(deliveryLock_);
  for (;;) {
    deliveryChanged_.wait(lock, [&] { return !queue_.empty() || stopping_; });
    // A thread leaves only when the queue is empty, so batches queued before the stop are still
    // delivered.
    if (queue_.empty()) return;
    std::shared_ptr<Batch> batch = std::move(queue_.front());
    queue_.pop_front();
    // Raised under the same hold of the lock as the removal, so Drain cannot see an empty queue
    // and no busy thread while this batch is in hand.
    ++busy_;
    lock.unlock();
    deliveryChanged_.notify_all();  // room in the queue
    {
      std::unique_lock<std::mutex> update(gUpdateLock, std::defer_lock);
      if (IsUpdate(batch->Events)) update.lock();
      for (auto& e : batch->Events) Deliver(*e, HSX_PRIORITY_QUEUED);
    }
    // Runs before busy_ falls, so Drain also waits for the completion work.
    if (batch->After) batch->After();
    batch.reset();
    lock.lock();
    --busy_;
    deliveryChanged_.notify_all();
  }
}

void Host::Drain() {
  std::unique_lock<std::mutex> lock(deliveryLock_);
  // Without threads, as after a failed start, nothing would ever end the wait, hence the last
  // test. A queued handler must not call this: its own batch counts as busy.
  deliveryChanged_.wait(lock, [&] { return (queue_.empty() && busy_ == 0) || threads_.empty(); });
}

// ---- Names and IDs ---------------------------------------------------------------------

uint32_t Host::EntryID(const std::string& absolute) {
  std::string key = Fold(absolute);
  {
    std::lock_guard<std::mutex> lock(namesLock_);
    auto it = entryIDs_.find(key);
    if (it != entryIDs_.end() && !entries_[it->second - 1].Deleted) return it->second;
  }
  char className[DXB_CLASS_NAME_BYTES], fullName[DXB_NAME_BYTES];
  {
    // The directory is asked without namesLock_, so a slow lookup does not hold up calls that only
    // read the tables.
    std::lock_guard<std::mutex> admin(adminLock_);
    if (!DXBGetObjectDetails(absolute.c_str(), className, nullptr, fullName, adminList_)) return 0;
  }
  std::lock_guard<std::mutex> lock(namesLock_);
  // Another thread may have added the entry during the lookup; without this second search one
  // entry could get two IDs.
  auto it = entryIDs_.find(key);
  if (it != entryIDs_.end() && !entries_[it->second - 1].Deleted) return it->second;
  entries_.push_back(EntryInfo{fullName, className, false});
  // The size after the addition is the ID, so the first entry is 1 and 0 stays free to mean none.
  uint32_t id = uint32_t(entries_.size());
  entryIDs_[key] = id;
  return id;
}

bool Host::Entry(uint32_t id, EntryInfo& info) {
  std::lock_guard<std::mutex> lock(namesLock_);
  if (id == 0 || id > entries_.size()) return false;
  // Copied out because entries_ may grow once the lock is released. A deleted entry is answered
  // too, with Deleted set.
  info = entries_[id - 1];
  return true;
}

void Host::EntryRenamed(uint32_t id, const std::string& newName) {
  std::lock_guard<std::mutex> lock(namesLock_);
  if (id == 0 || id > entries_.size()) return;
  // A copy, not a reference: the loop changes this entry's own name and still needs the old length
  // for the entries below it.
  std::string oldName = entries_[id - 1].Name;
  std::string oldKey = Fold(oldName);
  for (size_t i = 0; i < entries_.size(); ++i) {
    EntryInfo& e = entries_[i];
    if (e.Deleted) continue;
    std::string key = Fold(e.Name);
    // The added backslash limits the match to entries below: renaming \T1\ORG reaches
    // \T1\ORG\alice but not \T1\ORG2.
    if (key != oldKey && key.compare(0, oldKey.size() + 1, oldKey + "\\") != 0) continue;
    std::string renamed = newName + e.Name.substr(oldName.size());
    entryIDs_.erase(key);
    e.Name = renamed;
    entryIDs_[Fold(renamed)] = uint32_t(i + 1);
  }
}

void Host::EntryDeleted(uint32_t id) {
  std::lock_guard<std::mutex> lock(namesLock_);
  if (id == 0 || id > entries_.size()) return;
  // The entry stays in the table so its ID still resolves; only the name is freed, so an entry
  // created again under it gets a new ID.
  entries_[id - 1].Deleted = true;
  entryIDs_.erase(Fold(entries_[id - 1].Name));
}

uint32_t Host::SchemaID(std::string_view name, bool isClass) {
  // The prefix keeps a class and an attribute of the same name apart, each with its own ID.
  std::string key = (isClass ? "class:" : "attr:") + Fold(name);
  std::lock_guard<std::mutex> lock(namesLock_);
  auto it = schemaIDs_.find(key);
  if (it != schemaIDs_.end()) return it->second;
  SchemaInfo info{std::string(name), HVX_SYNTAX_CI_STRING, isClass};
  std::string folded = Fold(name);
  if (!isClass) {
    if (folded == "member") info.Syntax = HVX_SYNTAX_DIST_NAME;
    else if (folded == "login disabled") info.Syntax = HVX_SYNTAX_BOOLEAN;
    else if (folded == "login intruder attempts") info.Syntax = HVX_SYNTAX_INTEGER;
    else if (folded == "locked by intruder") info.Syntax = HVX_SYNTAX_BOOLEAN;
    else if (folded == "acl") info.Syntax = HVX_SYNTAX_OBJECT_ACL;
    else if (folded == "kpwmpassword") info.Syntax = HVX_SYNTAX_TIME;
  }
  schema_.push_back(info);
  // IDs follow the order of first use: the third name asked for gets SCHEMA_ID_BASE + 2.
  uint32_t id = SCHEMA_ID_BASE + uint32_t(schema_.size() - 1);
  schemaIDs_[key] = id;
  return id;
}

void Host::DefineSyntax(std::string_view attribute, uint32_t syntax) {
  // Creates the attribute if needed, and comes before the lock because SchemaID takes namesLock_
  // itself.
  uint32_t id = SchemaID(attribute);
  std::lock_guard<std::mutex> lock(namesLock_);
  schema_[id - SCHEMA_ID_BASE].Syntax = syntax;
}

bool Host::Schema(uint32_t id, SchemaInfo& info) {
  std::lock_guard<std::mutex> lock(namesLock_);
  if (id < SCHEMA_ID_BASE || id - SCHEMA_ID_BASE >= schema_.size()) return false;
  info = schema_[id - SCHEMA_ID_BASE];
  return true;
}

void Host::LoadSchema() {
  // The schema beyond the base schema: which attributes hold names, and each
  // class's naming attribute (the type of its components in typed names).
  std::shared_ptr<dxb::EmbeddedStore> store;
  dxb::TreeImage image;
  if (dxb::EmbeddedStore::Open(dxb::ReadSettings(), store) != DXB_OK || store->Export(image) != DXB_OK) return;
  for (const auto& a : image.Attributes)
    if (a.Definition.Syntax == DXB_SYNTAX_NAME) DefineSyntax(a.Definition.Name, HVX_SYNTAX_DIST_NAME);
  // A class without naming attributes of its own names by its superclass's.
  std::unordered_map<std::string, const dxb::ClassDefinition*> classes;
  // The map points into image, which must therefore outlive the walk below.
  for (const auto& c : image.Classes) classes[Fold(c.Definition.Name)] = &c.Definition;
  std::lock_guard<std::mutex> lock(namesLock_);
  for (const auto& [name, definition] : classes) {
    const dxb::ClassDefinition* d = definition;
    // The depth limit ends the walk if superclasses form a circle; an unknown superclass ends it
    // with null, and the class gets no entry.
    for (int depth = 0; d != nullptr && d->Naming.empty() && depth < 64; ++depth) {
      auto up = classes.find(Fold(d->SuperClass));
      d = up == classes.end() ? nullptr : up->second;
    }
    if (d != nullptr && !d->Naming.empty()) naming_[name] = d->Naming[0];
  }
}

std::string Host::NamingAttribute(const std::string& className) {
  static const std::pair<const char*, const char*> kNaming[] = {
      {"tree root", "T"}, {"country", "C"}, {"locality", "L"}, {"organization", "O"},
      {"organizational unit", "OU"}};
  std::string folded = Fold(className);
  for (auto& [c, a] : kNaming)
    if (folded == c) return a;
  std::lock_guard<std::mutex> lock(namesLock_);
  auto it = naming_.find(folded);
  return it == naming_.end() ? "CN" : it->second;
}

std::string Host::DottedName(const std::string& absolute) {
  std::vector<std::string> parts = Components(absolute);
  std::string out;
  // Runs from the last component down to index 1, which puts the entry first and leaves out the
  // tree at index 0.
  for (size_t i = parts.size(); i-- > 1;) {
    if (!out.empty()) out += '.';
    out += Escape(parts[i]);
  }
  return out;
}

std::string Host::TypedName(const std::string& absolute) {
  std::vector<std::string> parts = Components(absolute);
  if (parts.empty()) return "";
  std::string out;
  std::string prefix = "\\" + parts[0];
  std::vector<std::string> names{prefix};
  // names[i] is the absolute name down to component i (\T1, \T1\ORG, ...), so each level's class
  // can be looked up. EntryID may take adminLock_, so the caller must not hold it.
  for (size_t i = 1; i < parts.size(); ++i) names.push_back(names.back() + "\\" + parts[i]);
  for (size_t i = parts.size(); i-- > 1;) {
    uint32_t id = EntryID(names[i]);
    EntryInfo info;
    std::string type = id && Entry(id, info) ? NamingAttribute(info.Class) : "CN";
    if (!out.empty()) out += '.';
    out += type + "=" + Escape(parts[i]);
  }
  if (!out.empty()) out += '.';
  return out + "T=" + Escape(parts[0]);
}

std::string Host::FromDotted(std::string_view dotted) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < dotted.size(); ++i) {
    // An escaped character is taken as it is, so an escaped full stop does not split; a lone
    // backslash at the very end is kept as text.
    if (dotted[i] == '\\' && i + 1 < dotted.size()) {
      parts.back() += dotted[++i];
    } else if (dotted[i] == '.') {
      parts.emplace_back();
    } else {
      parts.back() += dotted[i];
    }
  }
  std::string out = "\\" + tree_;
  for (size_t i = parts.size(); i-- > 0;) {
    // An empty part, from an empty text or from a leading, trailing or doubled full stop, makes
    // the whole name invalid. Otherwise alice.Users.ORG becomes \T1\ORG\Users\alice in tree T1;
    // whether it exists is not asked.
    if (parts[i].empty()) return "";
    out += "\\" + parts[i];
  }
  return out;
}

// ---- Contexts and connections -------------------------------------------------------------

int Host::CreateContext(HCXContext& context) {
  std::lock_guard<std::mutex> lock(contextLock_);
  context = nextContext_++;
  contexts_[context] = ClientContext{};
  return 0;
}

int Host::WithContext(HCXContext context, const std::function<int(ClientContext&)>& work) {
  ClientContext copy;
  {
    std::lock_guard<std::mutex> lock(contextLock_);
    auto it = contexts_.find(context);
    if (it == contexts_.end()) {
      stats_.UnknownContexts.fetch_add(1);
      return QUIL_ERR_INVALID_CONTEXT;
    }
    // The work gets a copy and runs without contextLock_, so it may take long or use other
    // contexts.
    copy = it->second;
  }
  int result = work(copy);
  std::lock_guard<std::mutex> lock(contextLock_);
  auto it = contexts_.find(context);
  // A context freed while the work ran is not brought back; the caller gets the context error in
  // place of the work's result.
  if (it == contexts_.end()) return QUIL_ERR_INVALID_CONTEXT;
  it->second = copy;
  return result;
}

int Host::FreeContext(HCXContext context) {
  std::lock_guard<std::mutex> lock(contextLock_);
  if (contexts_.erase(context)) return 0;
  stats_.UnknownContexts.fetch_add(1);
  return QUIL_ERR_INVALID_CONTEXT;
}

size_t Host::OpenContexts() {
  std::lock_guard<std::mutex> lock(contextLock_);
  return contexts_.size();
}

uint32_t Host::OpenConnection(uint32_t account, uint32_t addressType, std::vector<uint8_t> address) {
  std::lock_guard<std::mutex> lock(connectionLock_);
  uint32_t number = nextConnection_++;
  connections_[number] = Connection{addressType, std::move(address), account};
  return number;
}

void Host::CloseConnection(uint32_t number) {
  std::lock_guard<std::mutex> lock(connectionLock_);
  connections_.erase(number);
}

bool Host::ConnectionOf(uint32_t number, Connection& out) {
  std::lock_guard<std::mutex> lock(connectionLock_);
  auto it = connections_.find(number);
  if (it == connections_.end()) return false;
  out = it->second;
  return true;
}

bool Host::Locked(uint32_t account) {
  std::lock_guard<std::mutex> lock(connectionLock_);
  // An account never seen before is entered as false, so it reads as not locked.
  return locked_[account];
}

void Host::SetLocked(uint32_t account, bool locked) {
  std::lock_guard<std::mutex> lock(connectionLock_);
  locked_[account] = locked;
}

uint32_t Host::CountFailure(uint32_t account) {
  std::lock_guard<std::mutex> lock(connectionLock_);
  // A missing count starts at 0, so the first failure, or the first after ResetFailures, returns
  // 1.
  return ++failures_[account];
}

uint32_t Host::SwapGrant(uint32_t entry, uint32_t trustee, uint32_t attribute, uint32_t mask) {
  std::lock_guard<std::mutex> lock(connectionLock_);
  auto key = std::make_tuple(entry, trustee, attribute);
  uint32_t previous = grants_.count(key) ? grants_[key] : 0;
  // Zero masks are not stored: setting 3 and then 0 returns 3 from the second call and leaves no
  // grant behind.
  if (mask) grants_[key] = mask;
  else grants_.erase(key);
  return previous;
}

void Host::ResetFailures(uint32_t account) {
  std::lock_guard<std::mutex> lock(connectionLock_);
  failures_.erase(account);
}

}  // namespace quillon
