// Log-schema files: header, line storage, directory installation and "-lsc".
//
// A file's lines replace the attribute's values in one write, so installing
// the same file twice leaves exactly its lines. A file that cannot be read
// whole is not written at all: a partial read must not replace the texts an
// application had.
#include "logschemafiles.h"

#include <ctype.h>
#include <string.h>
#include <sys/stat.h>

#include <optional>

#include "directorylists.h"
#include "display.h"
#include "login.h"
#include "messages.h"
#include "names.h"
#include "taudit/osl.h"
#include "taudit/osldir.h"
#include "toolstate.h"

namespace {

constexpr const char* SCHEMA_ATTRIBUTE_PREFIX = "TAuditAppSchema";

struct PrefixRow {
  const char* Prefix;
  const char* ApplicationObject;
};
constexpr PrefixRow PREFIXES[] = {
    {"quil_", "Logging Services\\Applications\\Quillon Instrumentation"},
    {"pn_", "Logging Services\\Applications\\Pellan Instrumentation"},
    {"taud_", "Logging Services\\Applications\\TAudit Instrumentation"},
};

// A name the directory accepts as one component: not empty, no backslash,
// no control character, not "." or "..".
bool PlainComponent(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c == '\\' || c < 0x20 || c == 0x7F) return false;
  return true;
}

bool EndsWithLSC(std::string_view name) { return name.size() > 4 && SameName(name.substr(name.size() - 4), ".lsc"); }

std::string SchemaAttribute(const char language[3]) { return std::string(SCHEMA_ATTRIBUTE_PREFIX) + language; }

void PrintMessage(int message) { OSLError(TESSCFG_TITLE, "%s", MessageText(message)); }

// Adds every line of the file to `lines`; false when the file cannot be read
// whole (or the list takes no more).
bool ReadLines(FILE* file, DXBValueStruct* lines) {
  return ForEachLSCLine(file, [&](const char* line) { return DXBAddValue(line, lines) != 0; });
}

bool IsRegularFile(uint32_t mode) { return (mode & S_IFMT) == S_IFREG; }

}  // namespace

int ReadLSCLine(FILE* file, char line[LSC_LINE_BYTES]) {
  if (!fgets(line, LSC_LINE_BYTES, file)) return 0;
  if (char* lf = strchr(line, '\n')) *lf = '\0';
  if (char* cr = strrchr(line, '\r')) *cr = '\0';
  return 1;
}

bool ForEachLSCLine(FILE* file, const std::function<bool(const char*)>& take) {
  char line[LSC_LINE_BYTES];
  while (ReadLSCLine(file, line))
    if (!take(line)) return false;
  return !ferror(file);
}

int ParseLSCHeader(std::string_view line, LSCHeader* header) {
  if (line.substr(0, 2) != "#^") return 0;
  std::string_view rest = line.substr(2);
  std::string_view fields[3];
  for (std::string_view& field : fields) {
    size_t caret = rest.find('^');
    if (caret == std::string_view::npos) return 0;
    field = rest.substr(0, caret);
    rest.remove_prefix(caret + 1);
  }
  if (rest.size() < 2 || !PlainComponent(fields[0])) return 0;
  header->ApplicationName = fields[0];
  header->ApplicationID = fields[1];
  header->ApplicationIdentifier = fields[2];
  header->Language[0] = rest[0];
  header->Language[1] = rest[1];
  header->Language[2] = '\0';
  return 1;
}

const char* PrefixApplicationObject(std::string_view fileName, char language[3]) {
  for (const PrefixRow& row : PREFIXES) {
    std::string_view prefix = row.Prefix;
    if (!HasPrefix(fileName, prefix) || fileName.size() < prefix.size() + 2) continue;
    language[0] = fileName[prefix.size()];
    language[1] = fileName[prefix.size() + 1];
    language[2] = '\0';
    return row.ApplicationObject;
  }
  return nullptr;
}

int ReadLSCHeader(const char* path, char line[LSC_LINE_BYTES], std::string& applicationObject, char language[3],
                  DXBValueStruct* list) {
  FILE* file = fopen(path, "r");
  if (!file) return 0;
  int got = ReadLSCLine(file, line);
  fclose(file);
  if (!got) return 0;
  LSCHeader header;
  if (!ParseLSCHeader(line, &header)) {
    PrintMessage(MSG_LSC_HEADER_INVALID);
    return 0;
  }
  applicationObject = std::string(APPLICATIONS_CONTAINER) + "\\" + header.ApplicationName;
  memcpy(language, header.Language, 3);
  if (!list || DXBIsObject(applicationObject.c_str(), list)) return 1;

  ValueListPtr names(DXBShareContext(list)), values(DXBShareContext(list));
  bool created = names && values && DXBAddValue("STAuditAppName", names.get()) &&
                 DXBAddValue("STAuditAppID", names.get()) &&
                 DXBAddValue(header.ApplicationIdentifier.c_str(), values.get()) &&
                 DXBAddValue(header.ApplicationID.c_str(), values.get()) &&
                 DXBCreateObject(applicationObject.c_str(), "TAuditLogApp", names.get(), values.get(), list);
  if (!created) PrintMessage(MSG_APPLICATION_NOT_CREATED);
  return 1;
}

int InstallLogSchemas(const char* directory) {
  if (!directory) return 0;
  ValueListPtr list = NewValueList(Tool.Directory);
  ValueListPtr lines = SharedValueList(list);
  if (!list || !lines) {
    NoteFailure("No directory value list for the log schemas");
    return 1;
  }
  OSLDir* dir = OSLOpenDir(directory);
  if (!dir) {
    NoteFailure("The log-schema directory " + std::string(directory) + " cannot be read");
    return 1;
  }
  char line[LSC_LINE_BYTES];
  while (OSLReadDir(dir)) {
    const std::string_view name = dir->name;
    if (!EndsWithLSC(name)) continue;
    std::string path = std::string(directory) + "/" + std::string(name);
    if (path.size() > TOOL_PATH_CHARS || !IsRegularFile(dir->mode)) {
      NoteFailure("Log-schema file " + path + " skipped: not a readable file");
      continue;
    }
    char language[3];
    std::string object;
    if (const char* prefixed = PrefixApplicationObject(name, language)) {
      object = prefixed;
    } else if (!ReadLSCHeader(path.c_str(), line, object, language, list.get())) {
      NoteFailure("Log-schema file " + path + " skipped: no valid header");
      continue;
    }
    FILE* file = fopen(path.c_str(), "r");
    if (!file) {
      NoteFailure("Log-schema file " + path + " cannot be opened");
      continue;
    }
    bool read = ReadLines(file, lines.get());
    fclose(file);
    const std::string attribute = SchemaAttribute(language);
    if (!read)
      NoteFailure("Log-schema file " + path + " not installed: it cannot be read whole");
    else if (DXBWrite(object.c_str(), attribute.c_str(), lines.get()))
      Tool.Display->Item(path, "");
    else if (lines->LastError == DXB_ERR_NO_SUCH_ENTRY)
      // An application this directory does not configure (the custom layout
      // keeps its applications elsewhere): nothing to fill.
      Tool.Display->Item(path, " not installed: no application object " + object);
    else
      NoteFailure(DirectoryFailure("Log-schema file " + path + " not stored in " + attribute + " of " + object,
                                   lines->LastError));
    DXBFreeValues(lines.get());
    DXBFreeValues(list.get());
  }
  OSLCloseDir(dir);
  return 1;
}

namespace {

// The options of "-lsc".
struct LSCOptions {
  std::optional<std::string> User, Password, Application, File;
  char Language[3] = {'E', 'N', '\0'};
};

// Reads the options; false (with a message) for a value its field cannot take.
bool ReadLSCOptions(int argc, char** argv, LSCOptions& options) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value = arg.size() >= 3 ? arg.substr(3) : std::string_view();
    auto take = [&](std::optional<std::string>& field, size_t limit, const char* option) {
      if (value.size() > limit) {
        OSLError(TESSCFG_TITLE, "The value of the %s parameter is longer than %zu characters.", option, limit);
        return false;
      }
      field = std::string(value);
      return true;
    };
    bool ok = true;
    if (HasPrefix(arg, "-u:"))
      ok = take(options.User, TOOL_NAME_CHARS, "-u:");
    else if (HasPrefix(arg, "-p:"))
      ok = take(options.Password, TOOL_NAME_CHARS, "-p:");
    else if (HasPrefix(arg, "-a:"))
      ok = take(options.Application, TOOL_NAME_CHARS, "-a:");
    else if (HasPrefix(arg, "-f:"))
      ok = take(options.File, TOOL_PATH_CHARS, "-f:");
    else if (HasPrefix(arg, "-l:")) {
      if (value.size() < 2) {
        OSLError(TESSCFG_TITLE, "The language parameter needs two characters.");
        return false;
      }
      options.Language[0] = char(toupper(static_cast<unsigned char>(value[0])));
      options.Language[1] = char(toupper(static_cast<unsigned char>(value[1])));
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace

int InstallLSCFile(int argc, char** argv) {
  LSCOptions options;
  if (!ReadLSCOptions(argc, argv, options)) {
    if (options.Password) WipeText(*options.Password);
    return 0;
  }
  if (!options.User || !options.Application || !options.File) {
    if (!options.User) PrintMessage(MSG_USER_MISSING);
    if (!options.Application) PrintMessage(MSG_APPLICATION_MISSING);
    if (!options.File) PrintMessage(MSG_LSC_FILE_MISSING);
    return 0;
  }
  // "-a:" without a dot names an object below "Logging Services\Applications".
  std::string application;
  if (options.Application->find('.') == std::string::npos)
    application = std::string(APPLICATIONS_CONTAINER) + "\\" + *options.Application;
  else
    DottedNameToDN(*options.Application, application);

  std::string password;
  bool havePassword = ReadAdministratorPassword(options.Password, stdin, password);
  if (options.Password) WipeText(*options.Password);
  LoginResult login = havePassword ? AdministratorLogin(*options.User, password, true) : LoginResult::Failed;
  WipeText(password);
  if (login != LoginResult::LoggedIn) {
    PrintMessage(login == LoginResult::OldInterface ? MSG_DXB_OUT_OF_DATE : MSG_AUTHENTICATION_FAILED);
    return 0;
  }
  ValueListPtr list = NewValueList(Tool.Directory);
  ValueListPtr lines = SharedValueList(list);
  if (!list || !lines) {
    PrintMessage(MSG_APPLICATION_NOT_CREATED);
    ReleaseLogin();
    return 0;
  }
  // A valid header names the object that receives the lines (and creates it
  // when missing), as the directory installation does; otherwise "-a:" does.
  char line[LSC_LINE_BYTES];
  char headerLanguage[3];
  std::string headerObject;
  if (ReadLSCHeader(options.File->c_str(), line, headerObject, headerLanguage, list.get())) application = headerObject;

  FILE* file = fopen(options.File->c_str(), "r");
  if (!file) {
    PrintMessage(MSG_LSC_OPEN_FAILED);
    ReleaseLogin();
    return 0;
  }
  bool read = ReadLines(file, lines.get());
  fclose(file);
  const std::string attribute = SchemaAttribute(options.Language);
  int result = 0;
  if (!read)
    OSLError(TESSCFG_TITLE, "The .LSC file could not be read whole; nothing was written.");
  else if (!DXBWrite(application.c_str(), attribute.c_str(), lines.get()))
    OSLError(TESSCFG_TITLE, "Failed to write %s of %s (directory error %d).", attribute.c_str(), application.c_str(),
             lines->LastError);
  else
    result = 1;
  lines.reset();
  list.reset();
  ReleaseLogin();
  return result;
}
