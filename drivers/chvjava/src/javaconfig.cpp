// A Java channel's settings and the VM's class path.
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "chvjava.h"
#include "dxb.h"
#include "taudit/driveralloc.h"
#include "taudit/drivervalues.h"
#include "taudit/osl.h"
#include "taudit/osldir.h"

namespace {

constexpr std::string_view kMaxBigDataSize = "MaxBigDataSize=";

char* CopyText(std::string_view text) {
  char* copy = static_cast<char*>(DriverAllocate(text.size() + 1));
  if (copy != nullptr) {
    memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
  }
  return copy;
}

bool IsJar(const char* name) {
  size_t n = strlen(name);
  return n > 3 && strcasecmp(name + n - 4, ".jar") == 0;
}

bool IsDirectory(const OSLDir* dir) { return (dir->mode & 0xF000) == OSL_MODE_DIRECTORY; }

// Appends ":" (but before the first piece) and piece to the option text,
// which grows in steps of JAVA_CLASS_PATH_STEP bytes.
bool AppendPiece(JavaChannel* c, std::string_view piece) {
  size_t used = strlen(c->classPathOption);
  bool first = used == strlen(JAVA_CLASS_PATH_PREFIX);  // only the prefix so far
  size_t needed = used + (first ? 0 : 1) + piece.size() + 1;
  if (needed > c->classPathCapacity) {
    uint32_t capacity = c->classPathCapacity;
    while (capacity < needed) capacity += JAVA_CLASS_PATH_STEP;
    void* grown = DriverReallocate(c->classPathOption, capacity);
    if (grown == nullptr) return false;
    c->classPathOption = static_cast<char*>(grown);
    c->classPathCapacity = capacity;
  }
  char* end = c->classPathOption + used;
  if (!first) *end++ = ':';
  memcpy(end, piece.data(), piece.size());
  end[piece.size()] = '\0';
  return true;
}

// A piece within the length limit, else a console line naming it.
bool Fits(const std::string& path) {
  if (path.size() <= JAVA_PATH_CHARS) return true;
  OSLError(JAVA_TITLE, "Class path entry longer than %zu characters skipped: %s", JAVA_PATH_CHARS, path.c_str());
  return false;
}

// The directories entered by one build, by device and inode, so that a
// symbolic-link loop is entered once.
thread_local std::set<std::pair<dev_t, ino_t>>* Entered = nullptr;

bool EnterOnce(const char* path) {
  struct stat s;
  if (stat(path, &s) != 0) return false;
  return Entered == nullptr || Entered->insert({s.st_dev, s.st_ino}).second;
}

}  // namespace

int JavaReadConfiguration(DXBContextRec* directory, JavaChannel* c, const char* dn) {
  DriverValueList values(directory);
  if (values.list == nullptr) return 0;
  c->largeDataLimit = int32_t(DRIVER_DEFAULT_MAX_DATA_SIZE);
  if (DXBRead(dn, "TAuditJavaDriver", values.list) > 0) {
    c->className = CopyText(values.list->Values[0]);
    if (c->className == nullptr) return 0;
    for (char* p = c->className; *p != '\0'; ++p)
      if (*p == '.') *p = '/';
  }
  int count = DXBRead(dn, "TAuditConfiguration", values.list);
  for (int i = 0; i < count; ++i) {
    const char* v = values.list->Values[i];
    if (strncasecmp(v, kMaxBigDataSize.data(), kMaxBigDataSize.size()) == 0) {
      c->largeDataLimit = OSLAtoI32(v + kMaxBigDataSize.size());
    } else {
      char* argument = CopyText(v);
      if (argument == nullptr) return 0;
      free(c->initArgument);
      c->initArgument = argument;
    }
  }
  return 1;
}

int createClassPath(JavaChannel* c, OSLDir* dir, const char* path, int recursive) {
  if (!AppendPiece(c, path)) return 0;
  while (OSLReadDir(dir) != nullptr) {
    const char* name = dir->name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    std::string child = std::string(path) + "/" + name;
    if (IsDirectory(dir)) {
      if (!recursive || !Fits(child) || !EnterOnce(child.c_str())) continue;
      if (OSLDir* sub = OSLOpenDir(child.c_str())) {
        int ok = createClassPath(c, sub, child.c_str(), 1);
        OSLCloseDir(sub);
        if (!ok) return 0;
      }
    } else if (IsJar(name) && Fits(child)) {
      if (!AppendPiece(c, child)) return 0;
    }
  }
  return 1;
}

int JavaBuildClassPath(JavaChannel* c, const char* folder) {
  free(c->classPathOption);
  c->classPathCapacity = JAVA_CLASS_PATH_STEP;
  c->classPathOption = static_cast<char*>(DriverAllocate(c->classPathCapacity));
  if (c->classPathOption == nullptr) return (c->classPathCapacity = 0), 0;
  strcpy(c->classPathOption, JAVA_CLASS_PATH_PREFIX);

  std::set<std::pair<dev_t, ino_t>> entered;
  Entered = &entered;
  int ok = 1;
  std::string top(folder);
  if (Fits(top) && EnterOnce(top.c_str())) {
    if (OSLDir* dir = OSLOpenDir(top.c_str())) {
      ok = createClassPath(c, dir, top.c_str(), 0);
      OSLCloseDir(dir);
    }
  }
  std::string tree = top + "/java/logdriver";
  if (ok && Fits(tree) && EnterOnce(tree.c_str())) {
    if (OSLDir* dir = OSLOpenDir(tree.c_str())) {
      ok = createClassPath(c, dir, tree.c_str(), 1);
      OSLCloseDir(dir);
    }
  }
  Entered = nullptr;
  return ok;
}

int JavaClassFolder(char* folder, size_t bytes) {
  const char* setting = getenv("TAUDIT_JAVA_CLASS_DIR");
  std::string path;
  if (setting != nullptr && *setting != '\0') {
    path = setting;
  } else {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&JavaClassFolder), &info) == 0 || info.dli_fname == nullptr) return 0;
    path = info.dli_fname;
    size_t slash = path.rfind('/');
    path = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    if (path.empty()) path = "/";
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.size() >= bytes) return 0;
  OSLCopyText(folder, bytes, path);
  return 1;
}
