// Directory enumeration: each entry's name with its file mode, size and
// modification time. Used for the expiry of rolled logs, the installation of
// every log-schema file of a directory, and the Java driver's class path.
#pragma once

#include <dirent.h>
#include <stdint.h>

constexpr unsigned OSL_DIR_PATH_BYTES = 4096;
constexpr uint32_t OSL_MODE_DIRECTORY = 0x4000;

struct OSLDir {
  uint32_t mode;  // file type and permission bits of the current entry; 0 before the first
  int32_t size;   // bytes of the current entry (larger files read 2147483647)
  const char* name;  // current entry; valid until the next OSLReadDir or OSLCloseDir
  uint32_t mtime;    // seconds since 1970-01-01 UTC
  DIR* stream;
  dirent* entry;
  char path[OSL_DIR_PATH_BYTES];  // at most 4095 characters
};

// NULL for a NULL path, a path of 4096 characters or more, a path that is no
// directory, or no memory (nothing stays allocated then).
OSLDir* OSLOpenDir(const char* path);
// The handle with its fields set to the next entry ("." and ".." included, in
// the system's order), following symbolic links for the status; an entry
// whose status cannot be read (gone, or a joined path too long) comes with
// mode, size and mtime 0. NULL after the last entry, on a read error, and for
// a NULL handle or one without a stream.
OSLDir* OSLReadDir(OSLDir* dir);
// The result of closing the stream (0 on success), after which the handle is
// freed; -1 for a NULL handle or one without a stream.
int OSLCloseDir(OSLDir* dir);

// Lower-cases A to Z in place; every other byte stays. NULL gives NULL.
extern "C" char* strlwr(char* text);
