// ServerPassword: the directory password of the logging-server object,
// derived from its TAuditIdentifier and the tree name.
//
// tessald derives it to log in as its own object; the configuration tool
// derives it to set it when it creates the object. Both call this one
// function, so the two can never disagree.
//
// With the per-installation secret (a root-only file the configuration tool
// writes when it creates the logging-server object), the password is the 32
// lower-case hexadecimal digits of the first 16 bytes of HMAC-SHA256 keyed by
// that secret over the 16 identifier bytes and the tree name; without it,
// anyone who can read the identifier could compute the password. Without the
// file (and only then) the MD5 derivation stands: the 32 lower-case
// hexadecimal digits of MD5 over the 16 identifier bytes and the tree name.
//
// Setting:
//   TAUDIT_SERVER_SECRET  path of the secret file
//                         (default /etc/opt/brennick/taudit/server.secret).
//                         The key is the file's bytes, one trailing line end
//                         removed; it must hold 16 to 4096 bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string_view>

constexpr size_t SERVER_IDENTIFIER_BYTES = 16;
constexpr size_t SERVER_PASSWORD_BYTES = 33;  // 32 digits and a NUL
constexpr const char* SERVER_SECRET_DEFAULT_PATH = "/etc/opt/brennick/taudit/server.secret";
constexpr size_t SERVER_SECRET_MIN_BYTES = 16;
constexpr size_t SERVER_SECRET_MAX_BYTES = 4096;

// The 16 bytes of a TAuditIdentifier: byte i is the pair of characters 2i and
// 2i+1 read as a base-16 number the way the standard conversion reads it
// (leading blanks, a sign, stops at a non-digit; an unreadable pair gives 0),
// taken modulo 256. Returns 0 unless the text is exactly 32 characters long.
int DecodeServerIdentifier(std::string_view identifier, uint8_t bytes[SERVER_IDENTIFIER_BYTES]);

// The path of the secret file: TAUDIT_SERVER_SECRET, else the default.
const char* ServerSecretPath();

// ServerPassword for the identifier bytes and the tree name. `secretPath`
// NULL means ServerSecretPath(). Returns 1 and the 32 digits in `password`;
// 0 when the secret file exists but cannot be read or has an unusable size
// (the password is then left empty rather than silently derived the weak way).
int DeriveServerPassword(const uint8_t identifier[SERVER_IDENTIFIER_BYTES], std::string_view treeName,
                         char password[SERVER_PASSWORD_BYTES], const char* secretPath = nullptr);
