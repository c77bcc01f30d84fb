// Directory passwords are kept only as salted PBKDF2-HMAC-SHA256 hashes.
//
// The stored form is one text, "pbkdf2-sha256$<iterations>$<salt>$<key>",
// salt (16 bytes) and key (32 bytes) in Base64. Each hash carries its own
// iteration count, so raising the count for new passwords keeps old ones
// valid, and dxbadmin can carry hashes from one store to another unchanged.
#pragma once

#include <string>
#include <string_view>

namespace dxb {

constexpr unsigned PASSWORD_MIN_ITERATIONS = 1000;
constexpr unsigned PASSWORD_MAX_ITERATIONS = 100000000;
constexpr unsigned PASSWORD_DEFAULT_ITERATIONS = 600000;

// A new hash of `password` with a fresh random salt. Returns 0, or
// DXB_ERR_SYSTEM_FAILURE when the random source or the hash fails.
int HashPassword(std::string_view password, unsigned iterations, std::string& hash);

// True when `password` matches the stored hash; a malformed hash matches
// nothing. The comparison takes the same time wherever the keys differ.
bool PasswordMatches(std::string_view password, std::string_view hash);

// True when `hash` is a stored form that PasswordMatches can check.
bool IsPasswordHash(std::string_view hash);

// Overwrites a password's bytes before the string is freed or reused.
void WipePassword(std::string& password);

}  // namespace dxb
