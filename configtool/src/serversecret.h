// The per-installation server secret that tessald mixes into its directory
// password (taudit/serverpassword.h derives the password; this file only
// makes the secret). Without it the password would follow from the object's
// name and the tree name, which anyone may read.
#pragma once

#include <string>

constexpr unsigned SERVER_SECRET_RANDOM_BYTES = 32;  // written as 64 hexadecimal digits and a line feed

// Makes sure the secret file `path` exists: when nothing is there, creates
// it with fresh random bytes, readable and writable by its owner only, and
// the missing parent directories. An existing file is left as it is, so the
// password of a configured server stays the same. 1 when the file exists
// afterwards; 0 with a reason in `error` (no secret byte in it).
int EnsureServerSecret(const char* path, std::string* error);
