// Log-schema (.lsc) files: the header that names an application, the
// storage of a file's lines in the application object's TAuditAppSchema<xx>
// attribute, the installation of a whole directory of files, and the "-lsc"
// command that stores one file.
//
// A file is lines ending in LF or CR LF. The first line is the LSCHeader,
// "#^Application Name^Application ID^Application Identifier^Language"; every
// further line is a log-schema line that the file and syslog drivers parse.
// The header names the object "Logging Services\Applications\" + Application
// Name, which must be a plain name component (no backslash), and the first
// two characters of Language are the language code.
#pragma once

#include <stdio.h>

#include <functional>
#include <string>
#include <string_view>

struct DXBValueStruct;

// Lines are read with this buffer: a longer line reaches the directory as
// several values of at most LSC_LINE_BYTES - 1 characters.
constexpr int LSC_LINE_BYTES = 1024;

struct LSCHeader {
  std::string ApplicationName;        // the object's name below "Logging Services\Applications"
  std::string ApplicationID;          // TAuditAppID
  std::string ApplicationIdentifier;  // TAuditAppName
  char Language[3] = "";              // two characters and a NUL
};

// Reads the next line of `file` into `line` (LSC_LINE_BYTES bytes) and cuts
// it at its first LF and then at its last CR. 0 at the end of the file or on
// a read error (ferror tells which).
int ReadLSCLine(FILE* file, char line[LSC_LINE_BYTES]);
// Calls `take` with every line of `file` in order; false on a read error or
// when `take` returns false.
bool ForEachLSCLine(FILE* file, const std::function<bool(const char*)>& take);

// Parses a header line (already cut): 1 with its fields, 0 when it does not
// have the header's form or its Application Name is not a plain name
// component.
int ParseLSCHeader(std::string_view line, LSCHeader* header);

// The application object and the language that a file name's prefix
// ("quil_", "pn_", "taud_", any letter case) names without reading the
// header: the object's name relative to the tree root, or nullptr.
const char* PrefixApplicationObject(std::string_view fileName, char language[3]);

// Reads the header of the file `path` into `line`; 1 with the application
// object's name ("Logging Services\Applications\" + Application Name) and
// the two language characters, creating that object with TAuditAppName and
// TAuditAppID when it does not exist; 0 when the file has no usable header
// (an invalid one is reported on the console).
int ReadLSCHeader(const char* path, char line[LSC_LINE_BYTES], std::string& applicationObject, char language[3],
                  DXBValueStruct* list);

// Stores every .lsc file of `directory`. 0 when no directory is given, else
// 1; files that could not be installed, and a directory that cannot be read,
// are counted in Tool.Failures. A file whose application object does not
// exist (the custom layout keeps its applications under the logging-server
// object) is passed over on a progress row and is no failure.
int InstallLogSchemas(const char* directory);

// The "-lsc" command: 1 when the file's lines were written, else 0.
int InstallLSCFile(int argc, char** argv);
