// Directory enumeration helpers (see osldir.h).
#include "taudit/osldir.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

OSLDir* OSLOpenDir(const char* path) {
  if (!path || strlen(path) >= OSL_DIR_PATH_BYTES) return nullptr;
  OSLDir* dir = static_cast<OSLDir*>(calloc(1, sizeof(OSLDir)));
  if (!dir) return nullptr;
  dir->stream = opendir(path);
  if (!dir->stream) {
    free(dir);
    return nullptr;
  }
  strcpy(dir->path, path);
  return dir;
}

OSLDir* OSLReadDir(OSLDir* dir) {
  if (!dir || !dir->stream) return nullptr;
  dir->entry = readdir(dir->stream);
  if (!dir->entry) return nullptr;
  dir->name = dir->entry->d_name;
  dir->mode = 0;
  dir->size = 0;
  dir->mtime = 0;
  char joined[OSL_DIR_PATH_BYTES];
  int n = snprintf(joined, sizeof joined, "%s/%s", dir->path, dir->name);
  struct stat st;
  if (n > 0 && size_t(n) < sizeof joined && stat(joined, &st) == 0) {
    dir->mode = uint32_t(st.st_mode);
    dir->size = st.st_size > INT32_MAX ? INT32_MAX : int32_t(st.st_size);
    dir->mtime = uint32_t(st.st_mtime);
  }
  return dir;
}

int OSLCloseDir(OSLDir* dir) {
  if (!dir || !dir->stream) return -1;
  int result = closedir(dir->stream);
  free(dir);
  return result;
}

extern "C" char* strlwr(char* text) {
  if (!text) return nullptr;
  for (char* p = text; *p; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = char(*p - 'A' + 'a');
  return text;
}
