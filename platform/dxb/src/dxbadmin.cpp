// dxbadmin: makes, dumps and loads the embedded directory store, and
// administers the tree in it.
//
//   dxbadmin [--store FILE] create TREE ORGANIZATION SERVER ADMINISTRATOR [--password-file FILE]
//   dxbadmin [--store FILE] dump [OUTPUT]
//   dxbadmin [--store FILE] load [INPUT] [--password-file FILE]
//   dxbadmin [--store FILE] write OBJECT ATTRIBUTE [VALUE ...] [--password-file FILE]
//   dxbadmin [--store FILE] add OBJECT CLASS [ATTRIBUTE=VALUE ...]
//   dxbadmin [--store FILE] delete OBJECT [--recursive]
//   dxbadmin [--store FILE] grant OBJECT to TRUSTEE object|attribute NAME|all RIGHT ...
//   dxbadmin [--store FILE] revoke OBJECT from TRUSTEE object|attribute NAME|all [RIGHT ...]
//   dxbadmin [--store FILE] passwd OBJECT
//   dxbadmin [--store FILE] show OBJECT
//   dxbadmin [--store FILE] list [CONTAINER]
//   dxbadmin [--store FILE] apply FILE
//
// create, dump and load work on the store file directly (the file's
// permissions guard it), not through a login. Every other command logs in as
// the tree's administrator, so the schema and the rights apply to it as to
// every other writer. Passwords are read from a file or from standard input,
// never from the command line, and only their hashes reach the store.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "baseschema.h"
#include "dxb.h"
#include "embedded.h"
#include "names.h"
#include "passwords.h"
#include "settings.h"
#include "textformat.h"

namespace {

constexpr size_t kMaxPasswordBytes = 4096;

const char* kUsage =
    "usage: dxbadmin [--store FILE] create TREE ORGANIZATION SERVER ADMINISTRATOR"
    " [--password-file FILE]\n"
    "       dxbadmin [--store FILE] dump [OUTPUT]\n"
    "       dxbadmin [--store FILE] load [INPUT] [--password-file FILE]\n"
    "       dxbadmin [--store FILE] write OBJECT ATTRIBUTE [VALUE ...] [--password-file FILE]\n"
    "       dxbadmin [--store FILE] add OBJECT CLASS [ATTRIBUTE=VALUE ...]\n"
    "       dxbadmin [--store FILE] delete OBJECT [--recursive]\n"
    "       dxbadmin [--store FILE] grant OBJECT to TRUSTEE object RIGHT ...\n"
    "       dxbadmin [--store FILE] grant OBJECT to TRUSTEE attribute NAME|all RIGHT ...\n"
    "       dxbadmin [--store FILE] revoke OBJECT from TRUSTEE object|attribute NAME|all [RIGHT ...]\n"
    "       dxbadmin [--store FILE] passwd OBJECT\n"
    "       dxbadmin [--store FILE] show OBJECT\n"
    "       dxbadmin [--store FILE] list [CONTAINER]\n"
    "       dxbadmin [--store FILE] apply FILE\n"
    "The store is FILE, else $TAUDIT_DXB_STORE, else /var/opt/brennick/taudit/directory.db.\n"
    "Passwords come from --password-file (one per line) or standard input;\n"
    "every command but create, dump and load logs in as the tree's administrator\n"
    "(the first password). write replaces the attribute's values (none given:\n"
    "removes them). Object rights: browse create delete password supervisor;\n"
    "attribute rights: read write supervisor.\n";

int Usage() {
  fputs(kUsage, stderr);
  return 2;
}

int Error(const std::string& message) {
  fprintf(stderr, "dxbadmin: %s\n", message.c_str());
  return 1;
}

std::string CodeText(int code) {
  struct Known {
    int Code;
    const char* Text;
  };
  static const Known kKnown[] = {
      {DXB_ERR_NO_MEMORY, "out of memory"},
      {DXB_ERR_NO_SUCH_ENTRY, "no such object"},
      {DXB_ERR_NO_SUCH_ATTRIBUTE, "no such attribute"},
      {DXB_ERR_NO_SUCH_CLASS, "no such class"},
      {DXB_ERR_ENTRY_ALREADY_EXISTS, "already exists"},
      {DXB_ERR_ILLEGAL_ATTRIBUTE, "attribute not allowed by the class"},
      {DXB_ERR_MISSING_MANDATORY, "mandatory attribute missing"},
      {DXB_ERR_ILLEGAL_NAME, "not a valid name"},
      {DXB_ERR_ILLEGAL_CONTAINMENT, "the class may not stand there"},
      {DXB_ERR_SINGLE_VALUED, "single-valued attribute"},
      {DXB_ERR_SYNTAX_VIOLATION, "value does not fit the syntax"},
      {DXB_ERR_ATTRIBUTE_ALREADY_EXISTS, "attribute already defined"},
      {DXB_ERR_DIFFERENT_TREE, "name of another tree"},
      {DXB_ERR_SYSTEM_FAILURE, "store failure"},
      {DXB_ERR_INVALID_REQUEST, "invalid request"},
      {DXB_ERR_CLASS_ALREADY_EXISTS, "class already defined"},
      {DXB_ERR_DUPLICATE_OPTIONAL, "the class has the attribute already"},
      {DXB_ERR_BUSY, "store busy"},
      {DXB_ERR_ENTRY_NOT_CONTAINER, "the parent is no container"},
      {DXB_ERR_INVALID_CONTEXT, "cannot open the store"},
      {DXB_ERR_NO_SUCH_PARENT, "no such parent"},
      {DXB_ERR_NO_ACCESS, "not allowed"},
      {DXB_ERR_ENTRY_NOT_LEAF, "the object holds objects (--recursive deletes them too)"},
      {DXB_ERR_FAILED_AUTHENTICATION, "wrong password"},
  };
  for (const Known& k : kKnown)
    if (k.Code == code) return std::string(k.Text) + " (" + std::to_string(code) + ")";
  return "error " + std::to_string(code);
}

bool ReadWhole(FILE* f, std::string& out) {
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  return !ferror(f);
}

// Passwords, one per line, from a file or standard input; a terminal gets a
// prompt and no echo.
class PasswordSource {
 public:
  explicit PasswordSource(FILE* file) : file_(file), terminal_(isatty(fileno(file))) {}

  bool Next(const std::string& prompt, std::string& password) {
    termios saved{};
    bool quiet = terminal_ && tcgetattr(fileno(file_), &saved) == 0;
    if (terminal_) fprintf(stderr, "%s", prompt.c_str());
    if (quiet) {
      termios silent = saved;
      silent.c_lflag &= ~tcflag_t(ECHO);
      tcsetattr(fileno(file_), TCSAFLUSH, &silent);
    }
    bool ok = ReadLine(password);
    if (quiet) {
      tcsetattr(fileno(file_), TCSAFLUSH, &saved);
      fputc('\n', stderr);
    }
    return ok;
  }

  bool Terminal() const { return terminal_; }

 private:
  bool ReadLine(std::string& line) {
    dxb::WipePassword(line);
    int c;
    bool any = false;
    while ((c = fgetc(file_)) != EOF) {
      any = true;
      if (c == '\n') break;
      if (line.size() >= kMaxPasswordBytes) {
        dxb::WipePassword(line);
        return false;
      }
      line += char(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return any;
  }

  FILE* file_;
  bool terminal_;
};

struct Options {
  std::string Store;
  std::string PasswordFile;
  bool Recursive = false;              // delete: the objects below too
  std::vector<std::string> Arguments;  // the command and its operands
};

bool ParseOptions(int argc, char** argv, Options& options) {
  options.Store = dxb::ReadSettings().StorePath;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--store" || a == "--password-file") {
      if (i + 1 >= argc) return false;
      (a == "--store" ? options.Store : options.PasswordFile) = argv[++i];
    } else if (a == "--recursive") {
      options.Recursive = true;
    } else if (a == "-h" || a == "--help") {
      return false;
    } else if (a.size() > 1 && a[0] == '-') {
      return false;
    } else {
      options.Arguments.emplace_back(a);
    }
  }
  return !options.Arguments.empty();
}

// Opens the password input: the --password-file, else standard input
// unless that already carries the text.
FILE* OpenPasswords(const Options& options, bool stdinTaken, std::string& error) {
  if (!options.PasswordFile.empty()) {
    FILE* f = fopen(options.PasswordFile.c_str(), "re");
    if (!f) error = options.PasswordFile + ": " + strerror(errno);
    return f;
  }
  if (stdinTaken) {
    error = "passwords from input need --password-file when the text comes on standard input";
    return nullptr;
  }
  return stdin;
}

// Builds the store; `refuseEmpty` turns an empty password from input away.
int Build(const Options& options, const dxb::TreeImage& image, FILE* passwords,
          bool refuseEmpty) {
  std::unique_ptr<PasswordSource> source;
  if (passwords) source = std::make_unique<PasswordSource>(passwords);
  size_t next = 0;
  auto nextPassword = [&](std::string& password) {
    if (!source) return false;
    // The object whose password this is: the next one marked "input".
    while (next < image.Objects.size() && !image.Objects[next].PasswordFromInput) ++next;
    std::string name = next < image.Objects.size() ? image.Objects[next].Name : "";
    ++next;
    if (!source->Next("Password for " + name + ": ", password)) return false;
    if (refuseEmpty && password.empty()) {
      fprintf(stderr, "dxbadmin: %s needs a password that is not empty\n", name.c_str());
      return false;
    }
    if (source->Terminal()) {
      std::string again;
      bool same = source->Next("Again: ", again) && again == password;
      dxb::WipePassword(again);
      if (!same) {
        fputs("dxbadmin: the passwords differ\n", stderr);
        dxb::WipePassword(password);
        return false;
      }
    }
    return true;
  };
  dxb::BuildError error;
  int code = dxb::EmbeddedStore::Build(options.Store, image, nextPassword,
                                       dxb::ReadSettings().HashIterations, error);
  if (code == DXB_OK) return 0;
  std::string where = error.Line ? "line " + std::to_string(error.Line) + ": " : "";
  std::string what = error.What.empty() ? "" : error.What + ": ";
  return Error(where + what + CodeText(code));
}

int Create(const Options& options) {
  if (options.Arguments.size() != 5) return Usage();
  const std::string& tree = options.Arguments[1];
  if (!dxb::IsTreeName(tree)) return Error("not a valid tree name: " + tree);
  std::string root = "\\" + tree, organization, server, administrator;
  if (dxb::ResolveName(tree, root, options.Arguments[2], organization) != DXB_OK ||
      dxb::ParentName(organization) != root)
    return Error("not a valid organization name: " + options.Arguments[2]);
  if (dxb::ResolveName(tree, organization, options.Arguments[3], server) != DXB_OK ||
      dxb::ParentName(server) != organization || server.size() >= DXB_SERVER_NAME_BYTES)
    return Error("not a valid server name: " + options.Arguments[3]);
  if (dxb::ResolveName(tree, organization, options.Arguments[4], administrator) != DXB_OK ||
      dxb::ParentName(administrator) != organization)
    return Error("not a valid administrator name: " + options.Arguments[4]);
  if (dxb::EqualNoCase(server, administrator))
    return Error("the server and the administrator need names of their own");

  dxb::TreeImage image;
  image.Tree = tree;
  image.Server = server;
  image.Administrator = administrator;
  image.Objects.push_back({organization, std::string(dxb::ORGANIZATION_CLASS), {}, {}, false, 0});
  image.Objects.push_back({server, std::string(dxb::SERVER_CLASS), {}, {}, false, 0});
  image.Objects.push_back({administrator, std::string(dxb::USER_CLASS), {}, {}, true, 0});
  std::string error;
  FILE* passwords = OpenPasswords(options, false, error);
  if (!passwords) return Error(error);
  int status = Build(options, image, passwords, true);
  if (passwords != stdin) fclose(passwords);
  if (status == 0)
    printf("created tree %s: server %s, administrator %s\n", tree.c_str(), server.c_str(),
           administrator.c_str());
  return status;
}

int Dump(const Options& options) {
  if (options.Arguments.size() > 2) return Usage();
  dxb::Settings settings = dxb::ReadSettings();
  settings.StorePath = options.Store;
  std::shared_ptr<dxb::EmbeddedStore> store;
  int code = dxb::EmbeddedStore::Open(settings, store);
  if (code != DXB_OK) return Error(options.Store + ": " + CodeText(code));
  dxb::TreeImage image;
  code = store->Export(image);
  if (code != DXB_OK) return Error(options.Store + ": " + CodeText(code));
  std::string text = dxb::WriteTreeText(image);

  FILE* out = stdout;
  if (options.Arguments.size() == 2) {
    // The text holds password hashes: readable by the owner only.
    int fd = open(options.Arguments[1].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    out = fd < 0 ? nullptr : fdopen(fd, "w");
    if (!out) {
      if (fd >= 0) close(fd);
      return Error(options.Arguments[1] + ": " + strerror(errno));
    }
  }
  bool written = fwrite(text.data(), 1, text.size(), out) == text.size();
  written = (out == stdout ? fflush(out) : fclose(out)) == 0 && written;
  return written ? 0 : Error("cannot write the dump");
}

int Load(const Options& options) {
  if (options.Arguments.size() > 2) return Usage();
  std::string text;
  bool fromFile = options.Arguments.size() == 2;
  FILE* in = fromFile ? fopen(options.Arguments[1].c_str(), "re") : stdin;
  if (!in) return Error(options.Arguments[1] + ": " + strerror(errno));
  bool read = ReadWhole(in, text);
  if (fromFile) fclose(in);
  if (!read) return Error("cannot read the text");

  dxb::TreeImage image;
  std::string error;
  if (!dxb::ParseTreeText(text, image, error)) return Error(error);
  bool needInput = false;
  for (const dxb::TreeImage::Object& o : image.Objects) needInput = needInput || o.PasswordFromInput;
  FILE* passwords = nullptr;
  if (needInput) {
    passwords = OpenPasswords(options, !fromFile, error);
    if (!passwords) return Error(error);
  }
  int status = Build(options, image, passwords, false);
  if (passwords && passwords != stdin) fclose(passwords);
  return status;
}

// Replaces one attribute's values, logged in as the tree's administrator.
int Write(const Options& options) {
  if (options.Arguments.size() < 3) return Usage();
  std::string administrator;
  {
    dxb::Settings settings = dxb::ReadSettings();
    settings.StorePath = options.Store;
    std::shared_ptr<dxb::EmbeddedStore> store;
    int code = dxb::EmbeddedStore::Open(settings, store);
    dxb::TreeImage image;
    if (code == DXB_OK) code = store->Export(image);
    if (code != DXB_OK) return Error(options.Store + ": " + CodeText(code));
    administrator = image.Administrator;
  }
  std::string error;
  FILE* passwords = OpenPasswords(options, false, error);
  if (!passwords) return Error(error);
  PasswordSource source(passwords);
  std::string password;
  bool havePassword = source.Next("Password for " + administrator + ": ", password);
  if (passwords != stdin) fclose(passwords);
  if (!havePassword) return Error("no password");

  setenv("TAUDIT_DXB_STORE", options.Store.c_str(), 1);
  if (!DXBInit()) return Error(options.Store + ": " + CodeText(DXBGetLastError()));
  DXBContext context = DXBAuthenticate("DXBADMIN", administrator.c_str(), password.c_str());
  dxb::WipePassword(password);
  if (!context) return Error("login as " + administrator + " refused: " + CodeText(DXBGetLastError()));
  DXBValueStruct* values = DXBCreateValueStruct(context, nullptr);
  int status = 0;
  if (!values) {
    status = Error("no value list: " + CodeText(DXBGetLastError()));
  } else {
    const std::string& object = options.Arguments[1];
    const std::string& attribute = options.Arguments[2];
    for (size_t i = 3; i < options.Arguments.size() && status == 0; ++i)
      if (!DXBAddValue(options.Arguments[i].c_str(), values)) status = Error(CodeText(values->LastError));
    if (status == 0 && !DXBWrite(object.c_str(), attribute.c_str(), values))
      status = Error(object + " " + attribute + ": " + CodeText(values->LastError));
    DXBDestroyValueStruct(values);
  }
  DXBRelease(context);
  DXBTerminate();
  return status;
}

// ---- Administration through a login ----------------------------------------

// The store opened and logged into as its tree's administrator, with the
// password from the password file or standard input; what the commands
// below work through.
struct AdminLogin {
  std::shared_ptr<dxb::EmbeddedStore> Store;
  std::unique_ptr<dxb::Session> Session;
  dxb::TreeImage Image;  // the tree as it was at the login
  FILE* Passwords = nullptr;
  std::unique_ptr<PasswordSource> Source;
  std::string Password;  // the administrator's, wiped at the end

  ~AdminLogin() {
    dxb::WipePassword(Password);
    if (Passwords && Passwords != stdin) fclose(Passwords);
  }

  // 0, or the exit status after saying why.
  int Open(const Options& options) {
    dxb::Settings settings = dxb::ReadSettings();
    settings.StorePath = options.Store;
    int code = dxb::EmbeddedStore::Open(settings, Store);
    if (code == DXB_OK) code = Store->Export(Image);
    if (code != DXB_OK) return Error(options.Store + ": " + CodeText(code));
    std::string error;
    Passwords = OpenPasswords(options, false, error);
    if (!Passwords) return Error(error);
    Source = std::make_unique<PasswordSource>(Passwords);
    if (!Source->Next("Password for " + Image.Administrator + ": ", Password))
      return Error("no password");
    std::unique_ptr<dxb::Session> session;
    code = Store->Login(Image.Administrator, Password, session);
    if (code != DXB_OK)
      return Error("login as " + Image.Administrator + " refused: " + CodeText(code));
    Session = std::move(session);
    return 0;
  }

  // An operand as an absolute name (relative names resolve against the
  // tree root); false after saying why.
  bool Resolve(const std::string& name, std::string& absolute) {
    if (dxb::ResolveName(Store->TreeName(), "", name, absolute) == DXB_OK) return true;
    Error("not a valid name: " + name);
    return false;
  }

  // Open, then the object the command is about as an absolute name.
  int OpenFor(const Options& options, const std::string& object, std::string& name) {
    if (int status = Open(options)) return status;
    return Resolve(object, name) ? 0 : 1;
  }
};

// The exit status of a store call about `what`.
int Outcome(int code, const std::string& what) {
  return code == DXB_OK ? 0 : Error(what + ": " + CodeText(code));
}

int Add(const Options& options) {
  const std::vector<std::string>& a = options.Arguments;
  if (a.size() < 3) return Usage();
  std::vector<dxb::InitialValue> values;
  for (size_t i = 3; i < a.size(); ++i) {
    size_t equals = a[i].find('=');
    if (equals == std::string::npos || equals == 0)
      return Error("a value is given as ATTRIBUTE=VALUE: " + a[i]);
    values.push_back({a[i].substr(0, equals), a[i].substr(equals + 1)});
  }
  AdminLogin login;
  std::string name;
  if (int status = login.OpenFor(options, a[1], name)) return status;
  return Outcome(login.Session->Create(name, a[2], values, ""), name);
}

int Delete(const Options& options) {
  if (options.Arguments.size() != 2) return Usage();
  AdminLogin login;
  std::string name;
  if (int status = login.OpenFor(options, options.Arguments[1], name)) return status;
  return Outcome(login.Session->Delete(name, options.Recursive), name);
}

// grant OBJECT to TRUSTEE object RIGHT ... | attribute NAME|all RIGHT ...
// revoke OBJECT from TRUSTEE object [RIGHT ...] | attribute NAME|all [RIGHT ...]
// A revoke without rights takes the whole grant back.
int GrantOrRevoke(const Options& options, bool grant) {
  const std::vector<std::string>& a = options.Arguments;
  if (a.size() < 5 || a[2] != (grant ? "to" : "from") || (a[4] != "object" && a[4] != "attribute"))
    return Usage();
  bool onAttributes = a[4] == "attribute";
  size_t first = onAttributes ? 6 : 5;
  if (a.size() < first || (grant && a.size() == first)) return Usage();
  std::optional<std::string> attribute;
  if (onAttributes && a[5] != "all") attribute = a[5];
  unsigned rights = 0;
  if (!dxb::RightsFromWords(onAttributes, {a.begin() + long(first), a.end()}, rights))
    return Error(onAttributes ? "attribute rights are read, write and supervisor"
                              : "object rights are browse, create, delete, password and supervisor");
  AdminLogin login;
  std::string object, trustee;
  if (int status = login.Open(options)) return status;
  if (!login.Resolve(a[1], object) || !login.Resolve(a[3], trustee)) return 1;
  if (!grant) {
    // What stays of the grant there is now.
    unsigned held = 0;
    for (const dxb::TreeImage::Grant& g : login.Image.Grants)
      if (g.OnAttributes == onAttributes && dxb::EqualNoCase(g.Object, object) &&
          dxb::EqualNoCase(g.Trustee, trustee) && g.Attribute.has_value() == attribute.has_value() &&
          (!attribute || dxb::EqualNoCase(*g.Attribute, *attribute)))
        held = g.Rights;
    rights = a.size() == first ? 0 : held & ~rights;
  }
  std::string what = object + " for " + trustee;
  if (!onAttributes) return Outcome(login.Session->GrantObjectRights(object, trustee, rights), what);
  std::optional<std::string_view> named;
  if (attribute) named = *attribute;
  return Outcome(login.Session->GrantAttributeRights(object, named, trustee, rights), what);
}

int Passwd(const Options& options) {
  if (options.Arguments.size() != 2) return Usage();
  AdminLogin login;
  std::string name;
  if (int status = login.OpenFor(options, options.Arguments[1], name)) return status;
  std::string password;
  if (!login.Source->Next("New password for " + name + ": ", password))
    return Error("no new password for " + name);
  if (password.empty()) return Error(name + " needs a password that is not empty");
  if (login.Source->Terminal()) {
    std::string again;
    bool same = login.Source->Next("Again: ", again) && again == password;
    dxb::WipePassword(again);
    if (!same) {
      dxb::WipePassword(password);
      return Error("the passwords differ");
    }
  }
  int code = login.Session->ChangePassword(name, nullptr, password);
  dxb::WipePassword(password);
  return Outcome(code, name);
}

// The object's record in the dump's form, without its password hash.
int Show(const Options& options) {
  if (options.Arguments.size() != 2) return Usage();
  AdminLogin login;
  std::string name;
  if (int status = login.OpenFor(options, options.Arguments[1], name)) return status;
  dxb::ObjectDetails details;
  if (int code = login.Session->Details(name, details); code != DXB_OK) return Outcome(code, name);
  dxb::TreeImage::Object shown{details.Name, details.Class, {}, {}, false, 0};
  for (const dxb::TreeImage::Object& o : login.Image.Objects)
    if (dxb::EqualNoCase(o.Name, details.Name)) shown = o;
  std::string text = dxb::WriteObjectText(shown);
  fwrite(text.data(), 1, text.size(), stdout);
  return fflush(stdout) == 0 ? 0 : Error("cannot write");
}

// The objects directly in a container (the tree root by default), one
// "NAME<tab>CLASS" line each, in creation order.
int List(const Options& options) {
  if (options.Arguments.size() > 2) return Usage();
  AdminLogin login;
  std::string container;
  if (int status = login.Open(options)) return status;
  std::string given = options.Arguments.size() == 2 ? options.Arguments[1] : "\\" + login.Image.Tree;
  if (!login.Resolve(given, container)) return 1;
  std::vector<dxb::ListedObject> objects;
  if (int code = login.Session->List(container, nullptr, false, objects); code != DXB_OK)
    return Outcome(code, container);
  for (const dxb::ListedObject& o : objects) printf("%s\t%s\n", o.Name.c_str(), o.Class.c_str());
  return fflush(stdout) == 0 ? 0 : Error("cannot write");
}

// Objects and grants in the dump's form applied to the store in one
// transaction: kept in a file, a set of filters and heartbeats can be
// applied again and again. Schema records are refused (tesscfg extends the
// schema); tree, server and administrator lines may be given, and must then
// name this store's.
int Apply(const Options& options) {
  if (options.Arguments.size() != 2) return Usage();
  const std::string& file = options.Arguments[1];
  FILE* in = fopen(file.c_str(), "re");
  if (!in) return Error(file + ": " + strerror(errno));
  std::string text;
  bool read = ReadWhole(in, text);
  fclose(in);
  if (!read) return Error(file + ": cannot read the text");
  dxb::TreeImage changes;
  std::string error;
  if (!dxb::ParseTreeText(text, changes, error, false)) return Error(error);
  int schemaLine = 0;
  for (int line : {changes.Attributes.empty() ? 0 : changes.Attributes.front().Line,
                   changes.Classes.empty() ? 0 : changes.Classes.front().Line,
                   changes.Extensions.empty() ? 0 : changes.Extensions.front().Line})
    if (line && (!schemaLine || line < schemaLine)) schemaLine = line;
  if (schemaLine)
    return Error("line " + std::to_string(schemaLine) +
                 ": schema records are not applied to a store (tesscfg extends the schema)");

  AdminLogin login;
  if (int status = login.Open(options)) return status;
  const dxb::TreeImage& tree = login.Image;
  if (!changes.Tree.empty() && !dxb::EqualNoCase(changes.Tree, tree.Tree))
    return Error("line " + std::to_string(changes.TreeLine) + ": the store holds the tree " +
                 tree.Tree + ", not " + changes.Tree);
  for (const auto& [given, held] : {std::pair{&changes.Server, &tree.Server},
                                    std::pair{&changes.Administrator, &tree.Administrator}}) {
    std::string name;
    if (!given->empty() && (!login.Resolve(*given, name) || !dxb::EqualNoCase(name, *held)))
      return Error("the text names " + *given + " where the store has " + *held);
  }
  // The administrator's password was the first line; passwords the text
  // takes from input are the next ones.
  PasswordSource& source = *login.Source;
  auto nextPassword = [&](std::string& password) {
    return source.Next("Password: ", password);
  };
  dxb::BuildError failure;
  int code = login.Store->Apply(tree.Administrator, login.Password, changes, nextPassword, failure);
  if (code == DXB_OK) return 0;
  std::string where = failure.Line ? "line " + std::to_string(failure.Line) + ": " : "";
  std::string what = failure.What.empty() ? "" : failure.What + ": ";
  return Error(where + what + CodeText(code));
}

// The administration commands; -1 for a command that is none of them.
int Administer(const std::string& command, const Options& options) {
  if (command == "add") return Add(options);
  if (command == "delete") return Delete(options);
  if (command == "grant") return GrantOrRevoke(options, true);
  if (command == "revoke") return GrantOrRevoke(options, false);
  if (command == "passwd") return Passwd(options);
  if (command == "show") return Show(options);
  if (command == "list") return List(options);
  if (command == "apply") return Apply(options);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) return Usage();
  const std::string& command = options.Arguments[0];
  try {
    if (command == "create") return Create(options);
    if (command == "dump") return Dump(options);
    if (command == "load") return Load(options);
    if (command == "write") return Write(options);
    if (int status = Administer(command, options); status >= 0) return status;
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return Usage();
}
