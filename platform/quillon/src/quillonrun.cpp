// quillonrun: the scriptable driver of the host. It opens the directory store
// as the tree's administrator, loads the modules named on its command line,
// runs a script of directory operations on one or more threads, stops the
// host in order and prints a summary.
//
//   quillonrun [-threads N] [-repeat M] [-admin NAME] [-password-file FILE]
//              [-module "PATH [ARG]..."]... SCRIPT
//
// The script has one operation a line (README.md, "Directory-server host");
// "%t" in a line becomes the thread number and "%i" the iteration. A line
// that begins with "@N " is run by thread N only; one that begins with "!"
// is expected to fail. The exit status is 0 only when
// every operation did as its line expected.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host.h"
#include "operations.h"

using namespace quillon;

namespace {

// One script line, kept for replay. Text has lost its leading blanks but still holds %t and %i,
// because each thread and iteration puts in its own numbers. Number counts from 1 and includes the
// blank and comment lines that main skips, so a message points at the right line of the script
// file.
struct Line {
  int Number;
  std::string Text;
};

// Shared by the script threads, hence atomic. gDone and gRefused split the operations by result
// alone; gUnexpected counts results that differ from what the line asked for, and it alone of the
// three affects the exit status. A refused "!" line adds to gRefused but not to gUnexpected.
std::atomic<uint64_t> gDone{0}, gRefused{0}, gUnexpected{0};

// Splits at blanks outside double quotes. A quote only switches the mode and is dropped, so it may
// stand inside a word: x"a b"c gives the single token xa bc. A quote has no escape, and one left
// open runs to the end of the line.
std::vector<std::string> Tokens(const std::string& line) {
  std::vector<std::string> out;
  std::string token;
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      // An empty pair of quotes must still count as a token, so that "" can pass an empty
      // argument; a run of blanks yields none.
      any = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (any) out.push_back(token);
      token.clear();
      any = false;
    } else {
      token += c;
      any = true;
    }
  }
  if (any) out.push_back(token);
  return out;
}

// Runs on the whole line before it is split, so the marks also work in prefixes, file paths and
// quoted text. With thread 2 and iteration 7, c1-t%t-i%i becomes c1-t2-i7. Each replacement takes
// away one percent sign and adds only digits, so the repeated search from the front ends.
std::string Substitute(std::string text, int thread, int iteration) {
  for (auto [key, value] : {std::pair<const char*, int>{"%t", thread}, {"%i", iteration}}) {
    size_t at;
    while ((at = text.find(key)) != std::string::npos) text.replace(at, 2, std::to_string(value));
  }
  return text;
}

// The first line of a file: passwords come from files, never from the script.
bool ReadSecret(const std::string& path, std::string& secret) {
  // getline drops the newline. A file that cannot be opened or is wholly empty gives false, while
  // an empty first line succeeds with an empty secret.
  std::ifstream in(path);
  return in && std::getline(in, secret);
}

// Base 0 accepts decimal, hexadecimal and octal, so 36, 0x24 and 044 are the same number. Text
// without a number reads as 0 and raises no error.
uint32_t Number(const std::string& text) { return uint32_t(strtoul(text.c_str(), nullptr, 0)); }

// Two digits make one byte in the order written: 01BB gives 0x01, 0xBB. A single digit left at the
// end is dropped. Testing i + 1 against the size keeps an empty text from wrapping below zero.
std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(uint8_t(strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
  return out;
}

// "ip:port" (type 9) or "raw:TYPE:HEX".
bool ParseAddress(const std::string& text, uint32_t& type, std::vector<uint8_t>& bytes) {
  // The raw form takes any type and bytes, so a script can log in from an address that is not TCP:
  // raw:0:80FF00 gives type 0 and three bytes. The search for the second colon starts at 4, just
  // past the prefix.
  if (text.rfind("raw:", 0) == 0) {
    size_t colon = text.find(':', 4);
    if (colon == std::string::npos) return false;
    type = Number(text.substr(4, colon - 4));
    bytes = Hex(text.substr(colon + 1));
    return true;
  }
  size_t colon = text.find(':');
  unsigned a, b, c, d;
  if (colon == std::string::npos || sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return false;
  unsigned port = unsigned(strtoul(text.c_str() + colon + 1, nullptr, 10));
  type = HVX_ADDRESS_TCP;
  bytes = {uint8_t(port >> 8), uint8_t(port), uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d)};
  return true;
}

// A leading backslash marks a complete name; anything else is taken as lying below the tree, so
// ORG\Users in tree T1 becomes \T1\ORG\Users.
std::string Absolute(const std::string& name) {
  if (!name.empty() && name[0] == '\\') return name;
  return "\\" + Host::Instance().Tree() + "\\" + name;
}

// "event TYPE FIELD...": a record exactly as the line gives it.
int RaiseEvent(const std::vector<std::string>& args, bool replicated) {
  Host& host = Host::Instance();
  if (args.size() < 2) return QUIL_ERR_INVALID_REQUEST;
  uint32_t type = Number(args[1]);
  size_t size = sizeof(GeneralEventRecord);
  std::string bindery;
  // The record cannot be allocated before its size is known, and size= and b= may stand anywhere
  // among the fields, so this first pass looks for just these two. The second pass fills the
  // fields in the order written, where a later field may overwrite an earlier one.
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i].rfind("size=", 0) == 0) size = Number(args[i].substr(5));
    if (args[i].rfind("b=", 0) == 0) bindery = args[i].substr(2);
  }
  if (size > 65536) return QUIL_ERR_INVALID_REQUEST;
  // b= overrides size=. The two extra bytes are the length byte and the NUL, so a name of 5
  // characters adds 7 bytes to the general record.
  if (!bindery.empty()) size = sizeof(GeneralEventRecord) + bindery.size() + 2;
  // The event is owned here until it is pushed below. A bad field returns before that, so a line
  // raises its whole record or nothing.
  auto event = std::make_unique<Event>(type, size);
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& field = args[i];
    size_t eq = field.find('=');
    if (eq == std::string::npos) return QUIL_ERR_INVALID_REQUEST;
    std::string key = field.substr(0, eq), value = field.substr(eq + 1);
    if (key == "size" || key == "b") continue;
    if (key == "extra") {
      event->Extra = intptr_t(Number(value));
      continue;
    }
    // The remaining fields are one letter, a plus sign and an offset into the record, such as
    // w+4=36.
    if (key.size() < 3 || key[1] != '+') return QUIL_ERR_INVALID_REQUEST;
    size_t offset = Number(key.substr(2));
    if (offset >= size) return QUIL_ERR_INVALID_REQUEST;
    uint8_t* at = event->Bytes() + offset;
    size_t room = size - offset;
    switch (key[0]) {
      case 'w': event->Word(offset, Number(value)); break;
      // These fields write an ID that the host looks up from a name, so a script does not have to
      // know the number.
      case 'e': event->Word(offset, host.EntryID(Absolute(value))); break;
      case 's': event->Word(offset, host.SchemaID(value)); break;
      case 'c': event->Word(offset, host.SchemaID(value, true)); break;
      // The local value ends with this pass of the loop, so the event keeps a copy and the record
      // gets the address of that copy.
      case 't': event->Pointer(offset, event->KeepUTF16(ToUTF16(value))); break;
      case 'p': event->Pointer(offset, event->Keep(value.c_str(), value.size() + 1)); break;
      // The i, u and x fields copy into the record itself and are cut at its end. A text that
      // fills the room exactly therefore has no NUL inside the record; x never adds one.
      case 'i': memcpy(at, value.c_str(), std::min(room, value.size() + 1)); break;
      case 'u': {
        std::u16string units = ToUTF16(value);
        memcpy(at, units.c_str(), std::min(room, (units.size() + 1) * 2));
        break;
      }
      case 'x': {
        std::vector<uint8_t> bytes = Hex(value);
        memcpy(at, bytes.data(), std::min(room, bytes.size()));
        break;
      }
      case 'm': {  // a modify list: ATTR/TYPE/HEX;...
        // The list begins with its header, which stays zero until the items have been counted.
        std::vector<uint8_t> list(MODIFY_LIST_ITEMS_OFFSET);
        std::stringstream items(value);
        std::string item;
        uint32_t count = 0;
        while (std::getline(items, item, ';')) {
          std::stringstream parts(item);
          std::string attribute, mod, hex;
          std::getline(parts, attribute, '/');
          std::getline(parts, mod, '/');
          std::getline(parts, hex, '/');
          std::vector<uint8_t> bytes = Hex(hex);
          ModifyListItem entry{};
          entry.AttributeID = host.SchemaID(attribute);
          entry.ModificationType = Number(mod);
          entry.ValueSize = uint32_t(bytes.size());
          // An item without value bytes, such as Description/2/, gets size 0 and a null pointer.
          entry.Value = bytes.empty() ? nullptr : event->Keep(bytes.data(), bytes.size());
          size_t start = list.size();
          // Growing the list may move it, so the item is placed by its offset and copied with
          // memcpy, which also needs no alignment.
          list.resize(start + MODIFY_LIST_ITEM_BYTES);
          memcpy(list.data() + start, &entry, sizeof entry);
          ++count;
        }
        // The count must be in place before Keep is called, because the record points at what Keep
        // returns and not at this local list.
        StoreLE32(list.data(), count);
        event->Pointer(offset, event->Keep(list.data(), list.size()));
        break;
      }
      default: return QUIL_ERR_INVALID_REQUEST;
    }
  }
  if (!bindery.empty()) {
    // The length byte, the name and its NUL end exactly at the record's end.
    uint8_t* name = event->Bytes() + sizeof(GeneralEventRecord);
    name[0] = uint8_t(bindery.size());
    memcpy(name + 1, bindery.c_str(), bindery.size() + 1);
    // Set after the field loop, so b= wins over a field that wrote the same pointer. It points
    // into the event's own bytes.
    event->Pointer(offsetof(GeneralEventRecord, Pointer), name);
  }
  if (replicated) {
    // The verb's place depends on the type: +4 for types 1 to 15, +16 for 53 to 188 except
    // HVX_CHANGE_CONN_STATE. It replaces a verb the line gave; other types keep their words as
    // written.
    if (type >= 1 && type <= 15) event->Word(4, HVX_VERB_REPLICATED);
    else if (type >= 53 && type <= 188 && type != HVX_CHANGE_CONN_STATE) event->Word(16, HVX_VERB_REPLICATED);
  }
  EventList events;
  events.push_back(std::move(event));
  host.Raise(std::move(events));
  return 0;
}

// The first word is the path, the rest are the module's own arguments. A load fails in two ways:
// the host returns an error, or the module loads but its start-up result is not 0. That result is
// the module's own number, so it is printed and the caller gets QUIL_ERR_INVALID_REQUEST.
int LoadModule(const std::vector<std::string>& words) {
  std::vector<std::string> args(words.begin() + 1, words.end());
  int result = 0;
  std::string error;
  int code = Host::Instance().LoadModule(words[0], args, &result, error);
  if (code != 0) {
    fprintf(stderr, "quillonrun: cannot load %s: %s\n", words[0].c_str(), error.c_str());
    return code;
  }
  if (result != 0) fprintf(stderr, "quillonrun: module %s is not running (start-up result %d)\n", words[0].c_str(), result);
  return result == 0 ? 0 : QUIL_ERR_INVALID_REQUEST;
}

// One operation; 0 or its error.
int Run(std::map<std::string, std::unique_ptr<Session>>& sessions, const std::vector<std::string>& args,
        bool replicated) {
  // RunScript skips lines without tokens, so there is a first argument here.
  const std::string& op = args[0];
  // The pointer is borrowed from the map and ends with its entry. A missing argument and an
  // unknown name both give null.
  auto session = [&](size_t i) -> Session* {
    if (args.size() <= i) return nullptr;
    auto it = sessions.find(args[i]);
    return it == sessions.end() ? nullptr : it->second.get();
  };
  uint32_t verb = 0;
  // The replicated prefix changes only the request number handed to the operation.
  auto verbFor = [&](uint32_t own) { return replicated ? HVX_VERB_REPLICATED : own; };

  if (op == "sleep" && args.size() == 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(Number(args[1])));
    return 0;
  }
  if (op == "drain") {
    Host::Instance().Drain();
    return 0;
  }
  if (op == "load" && args.size() >= 2) return LoadModule(std::vector<std::string>(args.begin() + 1, args.end()));
  if (op == "unload" && args.size() == 2) return Host::Instance().UnloadModule(args[1]);
  if (op == "event") return RaiseEvent(args, replicated);
  if (op == "unlock" && args.size() == 2) return Unlock(args[1]);
  if (op == "server" && args.size() == 2) {
    auto s = std::make_unique<Session>();
    if (int error = s->AsServer()) return error;
    // Stored only after success, so a failed server or login line leaves an earlier session of
    // that name in place. On success the assignment destroys the earlier one.
    sessions[args[1]] = std::move(s);
    return 0;
  }
  if (op == "login" && (args.size() == 4 || args.size() == 5)) {
    std::string password;
    if (!ReadSecret(args[3], password)) return QUIL_ERR_INVALID_REQUEST;
    uint32_t type = HVX_ADDRESS_TCP;
    std::vector<uint8_t> address = {0x04, 0x00, 127, 0, 0, 1};
    if (args.size() == 5 && !ParseAddress(args[4], type, address)) return QUIL_ERR_INVALID_REQUEST;
    auto s = std::make_unique<Session>();
    int error = s->Login(args[2], password, type, std::move(address));
    // Overwritten before the result is looked at, so a refused login clears the password too.
    std::fill(password.begin(), password.end(), '\0');
    if (error) return error;
    sessions[args[1]] = std::move(s);
    return 0;
  }
  // Everything below works through the session named by the second token. Unknown operations and
  // lines with a wrong number of arguments get here as well, and end in QUIL_ERR_INVALID_REQUEST
  // either here or at the bottom.
  Session* s = session(1);
  if (s == nullptr) return QUIL_ERR_INVALID_REQUEST;
  if (op == "logout" && args.size() == 2) {
    int error = s->Logout();
    // Erased whatever Logout returned, so a second logout of the same name is refused. From here
    // on s is dangling, which is why the error was taken first.
    sessions.erase(args[1]);
    return error;
  }
  if (op == "create" && args.size() >= 4) {
    std::vector<std::pair<std::string, std::string>> values;
    for (size_t i = 4; i < args.size(); ++i) {
      // Only the first equals sign splits, so a value may contain others.
      size_t eq = args[i].find('=');
      if (eq == std::string::npos) return QUIL_ERR_INVALID_REQUEST;
      values.emplace_back(args[i].substr(0, eq), args[i].substr(eq + 1));
    }
    return s->Create(args[2], args[3], values, verbFor(HVX_VERB_ADD_ENTRY));
  }
  if (op == "delete" && (args.size() == 3 || (args.size() == 4 && args[3] == "subtree")))
    return s->Delete(args[2], args.size() == 4, verbFor(HVX_VERB_REMOVE_ENTRY));
  if ((op == "write" || op == "add" || op == "remove") && args.size() >= 4) {
    Session::Change change = op == "write" ? Session::Change::Replace
                             : op == "add" ? Session::Change::Add
                                           : Session::Change::Remove;
    return s->Write(args[2], args[3], change, std::vector<std::string>(args.begin() + 4, args.end()),
                    verbFor(HVX_VERB_MODIFY_ENTRY));
  }
  if (op == "password" && (args.size() == 4 || args.size() == 5)) {
    std::string fresh, old;
    if (!ReadSecret(args[3], fresh) || (args.size() == 5 && !ReadSecret(args[4], old))) return QUIL_ERR_INVALID_REQUEST;
    // A null old password means that the line gave none, which stays distinct from an empty one.
    int error = s->SetPassword(args[2], args.size() == 5 ? &old : nullptr, fresh, verbFor(HVX_VERB_CHANGE_PASSWORD));
    std::fill(fresh.begin(), fresh.end(), '\0');
    std::fill(old.begin(), old.end(), '\0');
    return error;
  }
  if (op == "read" && args.size() == 4) return s->Read(args[2], args[3], verbFor(HVX_VERB_READ));
  if (op == "list" && args.size() == 3) return s->List(args[2], verbFor(HVX_VERB_LIST));
  if (op == "search" && (args.size() == 3 || (args.size() == 4 && args[3] == "subtree")))
    return s->Search(args[2], args.size() == 4, verbFor(HVX_VERB_SEARCH));
  if (op == "compare" && args.size() == 5) return s->Compare(args[2], args[3], args[4], verbFor(HVX_VERB_COMPARE));
  if (op == "verify" && args.size() == 4) {
    std::string password;
    if (!ReadSecret(args[3], password)) return QUIL_ERR_INVALID_REQUEST;
    int error = s->Verify(args[2], password, verbFor(HVX_VERB_VERIFY_PASSWORD));
    std::fill(password.begin(), password.end(), '\0');
    return error;
  }
  if (op == "details" && args.size() == 3) return s->Details(args[2], verbFor(HVX_VERB_READ_DETAILS));
  if (op == "define-attribute" && args.size() == 4 && (args[3] == "text" || args[3] == "name"))
    return s->DefineAttribute(args[2], args[3] == "name", verbFor(HVX_VERB_DEFINE_ATTRIBUTE));
  if (op == "define-class" && (args.size() == 3 || (args.size() == 4 && args[3] == "container")))
    return s->DefineClass(args[2], args.size() == 4, verbFor(HVX_VERB_DEFINE_CLASS));
  if (op == "undefine-attribute" && args.size() == 3) return s->UndefineAttribute(args[2], verbFor(HVX_VERB_REMOVE_ATTRIBUTE));
  if (op == "undefine-class" && args.size() == 3) return s->UndefineClass(args[2], verbFor(HVX_VERB_REMOVE_CLASS));
  if (op == "rename" && args.size() == 4) return s->Rename(args[2], args[3], verbFor(HVX_VERB_MODIFY_RDN));
  if (op == "move" && args.size() == 4) return s->Move(args[2], args[3], verbFor(HVX_VERB_MOVE_ENTRY));
  if (op == "grant" && args.size() >= 5) {
    // grant S OBJECT TRUSTEE object [browse] [create] [delete] [password] [supervisor]
    // grant S OBJECT TRUSTEE attribute NAME|all [read] [write] [supervisor]
    bool object = args[4] == "object";
    if (!object && (args[4] != "attribute" || args.size() < 6)) return QUIL_ERR_INVALID_REQUEST;
    static const char* const kObjectRights[] = {"browse", "create", "delete", "password", "supervisor"};
    static const char* const kAttributeRights[] = {"read", "write", "supervisor"};
    // Each right is the bit of its place in the list: object browse delete is 1 + 4 = 5, attribute
    // read write is 1 + 2 = 3. No words at all leave 0, which removes a grant.
    unsigned rights = 0;
    for (size_t i = object ? 5 : 6; i < args.size(); ++i) {
      bool known = false;
      for (unsigned b = 0; b < (object ? 5u : 3u); ++b)
        if (args[i] == (object ? kObjectRights : kAttributeRights)[b]) {
          rights |= 1u << b;
          known = true;
        }
      // One unknown word, such as write in an object grant, refuses the line before the session is
      // called.
      if (!known) return QUIL_ERR_INVALID_REQUEST;
    }
    return s->Grant(args[2], args[3], object ? "" : args[5], rights, verbFor(HVX_VERB_GRANT));
  }
  (void)verb;
  return QUIL_ERR_INVALID_REQUEST;
}

// Sessions belong to the thread and last through all its iterations, so one name used by two
// threads means two sessions. Those still open are destroyed when this function returns, which
// main waits for before it stops the host.
void RunScript(const std::vector<Line>& script, int thread, int repeat) {
  std::map<std::string, std::unique_ptr<Session>> sessions;
  for (int iteration = 0; iteration < repeat; ++iteration) {
    for (const Line& line : script) {
      // Prefixes are taken off in a fixed order after the numbers are put in: @N, then !, then the
      // word replicated, as in "@1 !replicated write ...".
      std::string text = Substitute(line.Text, thread, iteration);
      bool expectFailure = false, replicated = false;
      if (!text.empty() && text[0] == '@') {  // "@N line": only thread N runs it
        size_t space = text.find(' ');
        // A line for another thread is skipped without being counted. Threads count from 0, so a
        // run with one thread executes @0 lines only.
        if (space == std::string::npos || atoi(text.c_str() + 1) != thread) continue;
        text.erase(0, space + 1);
      }
      if (!text.empty() && text[0] == '!') {
        expectFailure = true;
        text.erase(0, 1);
      }
      std::vector<std::string> args = Tokens(text);
      if (!args.empty() && args[0] == "replicated") {
        replicated = true;
        args.erase(args.begin());
      }
      if (args.empty()) continue;
      int error = Run(sessions, args, replicated);
      (error == 0 ? gDone : gRefused).fetch_add(1);
      // True for both mismatches: success on a "!" line and an error on a plain one. The script
      // goes on after either.
      if ((error == 0) == expectFailure) {
        gUnexpected.fetch_add(1);
        if (error) fprintf(stderr, "quillonrun: line %d (%s) failed: error %d\n", line.Number, args[0].c_str(), error);
        else fprintf(stderr, "quillonrun: line %d (%s) succeeded, expected to fail\n", line.Number, args[0].c_str());
      }
    }
  }
}

int Usage() {
  fprintf(stderr,
          "usage: quillonrun [-threads N] [-repeat M] [-admin NAME] [-password-file FILE]\n"
          "                  [-module \"PATH [ARG]...\"]... SCRIPT\n");
  return 2;
}

}  // namespace

// Command-line options override what ReadSettings returned. The exit status is 2 for wrong usage,
// an unreadable script or a host that does not start, and 1 for a module that failed to load or an
// unexpected result.
int main(int argc, char** argv) {
  Settings settings = ReadSettings();
  int threads = 1, repeat = 1;
  std::vector<std::string> modules;
  std::string scriptPath;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool more = i + 1 < argc;
    // The lower bound of 1 also covers text that atoi reads as 0.
    if (a == "-threads" && more) threads = std::max(1, atoi(argv[++i]));
    else if (a == "-repeat" && more) repeat = std::max(1, atoi(argv[++i]));
    else if (a == "-admin" && more) settings.Admin = argv[++i];
    else if (a == "-password-file" && more) settings.PasswordFile = argv[++i];
    else if (a == "-module" && more) modules.push_back(argv[++i]);
    else if (scriptPath.empty() && a[0] != '-') scriptPath = a;
    else return Usage();
  }
  if (scriptPath.empty()) return Usage();
  std::vector<Line> script;
  {
    std::ifstream in(scriptPath);
    if (!in) {
      fprintf(stderr, "quillonrun: cannot read %s\n", scriptPath.c_str());
      return 2;
    }
    std::string text;
    for (int n = 1; std::getline(in, text); ++n) {
      size_t start = text.find_first_not_of(" \t");
      if (start == std::string::npos || text[start] == '#') continue;
      script.push_back({n, text.substr(start)});
    }
  }
  Host& host = Host::Instance();
  std::string error;
  if (int code = host.Start(settings, error)) {
    fprintf(stderr, "quillonrun: %s (error %d)\n", error.c_str(), code);
    return 2;
  }
  auto started = std::chrono::steady_clock::now();
  bool loaded = true;
  // LoadModule stands before the test of loaded, so one failure does not skip the modules after
  // it. The script still runs, but the exit status becomes 1.
  for (const std::string& m : modules) loaded = LoadModule(Tokens(m)) == 0 && loaded;
  if (threads == 1) {
    RunScript(script, 0, repeat);
  } else {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) workers.emplace_back(RunScript, std::cref(script), t, repeat);
    for (auto& w : workers) w.join();
  }
  // All script threads have ended and closed their sessions by now. The counters below are read
  // only after the stop, and the time printed includes it.
  host.Stop();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  printf("quillonrun: %llu operations done, %llu refused; %llu events raised, %llu delivered; %.3f s\n",
         (unsigned long long)gDone.load(), (unsigned long long)gRefused.load(),
         (unsigned long long)host.Stats().Raised.load(), (unsigned long long)host.Stats().Delivered.load(), elapsed);
  // What the modules left: contexts they did not free, calls on contexts that were none.
  printf("quillonrun: client contexts: %zu open at the end, %llu calls on unknown contexts\n", host.OpenContexts(),
         (unsigned long long)host.Stats().UnknownContexts.load());
  fflush(stdout);
  return loaded && gUnexpected.load() == 0 ? 0 : 1;
}
