// dxbadmin: makes, dumps and loads the embedded directory store.
//
//   dxbadmin [--store FILE] create TREE ORGANIZATION SERVER ADMINISTRATOR [--password-file FILE]
//   dxbadmin [--store FILE] dump [OUTPUT]
//   dxbadmin [--store FILE] load [INPUT] [--password-file FILE]
//   dxbadmin [--store FILE] write OBJECT ATTRIBUTE [VALUE ...] [--password-file FILE]
//
// create, dump and load work on the store file directly (the file's
// permissions guard it), not through a login. write goes through the
// directory library as the tree's administrator, so the schema and the
// rights apply to it as to every other writer. Passwords are read from a
// file or from standard input, never from the command line, and only their
// hashes reach the store.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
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
    "The store is FILE, else $TAUDIT_DXB_STORE, else /var/opt/brennick/taudit/directory.db.\n"
    "Passwords come from --password-file (one per line) or standard input;\n"
    "write logs in as the tree's administrator and replaces the attribute's values\n"
    "(none given: removes them).\n";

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
  std::vector<std::string> Arguments;  // the command and its operands
};

bool ParseOptions(int argc, char** argv, Options& options) {
  options.Store = dxb::ReadSettings().StorePath;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--store" || a == "--password-file") {
      if (i + 1 >= argc) return false;
      (a == "--store" ? options.Store : options.PasswordFile) = argv[++i];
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
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return Usage();
}
