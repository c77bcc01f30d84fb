// PBKDF2 password hashes through OpenSSL (see passwords.h).
#include "passwords.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "dxb.h"
#include "taudit/osl.h"

namespace dxb {
namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;

std::string Base64(const unsigned char* bytes, size_t length) {
  std::string out(4 * ((length + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, int(length));
  out.resize(size_t(written));
  return out;
}

// Decodes exactly `length` bytes from canonical padded Base64.
bool Unbase64(std::string_view text, unsigned char* bytes, size_t length) {
  if (text.size() != 4 * ((length + 2) / 3)) return false;
  std::string buffer(text.size(), '\0');
  int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buffer.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                int(text.size()));
  // EVP_DecodeBlock counts the padding bytes as data.
  if (decoded != int(3 * (text.size() / 4))) return false;
  std::copy_n(buffer.begin(), length, bytes);
  // Only the canonical spelling is a stored hash, so that a dump and a load
  // give back the same text.
  return Base64(bytes, length) == text;
}

bool Derive(std::string_view password, const unsigned char* salt, unsigned iterations,
            unsigned char* key) {
  return PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), salt, int(kSaltBytes),
                           int(iterations), EVP_sha256(), int(kKeyBytes), key) == 1;
}

struct Parsed {
  unsigned Iterations = 0;
  std::array<unsigned char, kSaltBytes> Salt{};
  std::array<unsigned char, kKeyBytes> Key{};
};

bool Parse(std::string_view hash, Parsed& out) {
  auto next = [&hash](std::string_view& field) {
    size_t end = hash.find('$');
    field = hash.substr(0, end);
    hash.remove_prefix(end == std::string_view::npos ? hash.size() : end + 1);
    return end != std::string_view::npos;
  };
  std::string_view scheme, iterations, salt;
  if (!next(scheme) || scheme != kScheme || !next(iterations) || !next(salt)) return false;
  std::string_view key = hash;  // the rest
  if (iterations.empty() || iterations.size() > 9 || iterations.front() == '0') return false;
  for (char c : iterations)
    if (c < '0' || c > '9') return false;
  out.Iterations = OSLStrToU32(iterations, 10);
  if (out.Iterations < PASSWORD_MIN_ITERATIONS || out.Iterations > PASSWORD_MAX_ITERATIONS)
    return false;
  return Unbase64(salt, out.Salt.data(), kSaltBytes) && Unbase64(key, out.Key.data(), kKeyBytes);
}

}  // namespace

int HashPassword(std::string_view password, unsigned iterations, std::string& hash) {
  if (iterations < PASSWORD_MIN_ITERATIONS) iterations = PASSWORD_MIN_ITERATIONS;
  if (iterations > PASSWORD_MAX_ITERATIONS) iterations = PASSWORD_MAX_ITERATIONS;
  std::array<unsigned char, kSaltBytes> salt{};
  std::array<unsigned char, kKeyBytes> key{};
  if (RAND_bytes(salt.data(), int(salt.size())) != 1 ||
      !Derive(password, salt.data(), iterations, key.data()))
    return DXB_ERR_SYSTEM_FAILURE;
  hash = std::string(kScheme) + '$' + std::to_string(iterations) + '$' +
         Base64(salt.data(), salt.size()) + '$' + Base64(key.data(), key.size());
  OPENSSL_cleanse(key.data(), key.size());
  return DXB_OK;
}

bool PasswordMatches(std::string_view password, std::string_view hash) {
  Parsed stored;
  if (!Parse(hash, stored)) return false;
  std::array<unsigned char, kKeyBytes> key{};
  bool match = Derive(password, stored.Salt.data(), stored.Iterations, key.data()) &&
               CRYPTO_memcmp(key.data(), stored.Key.data(), kKeyBytes) == 0;
  OPENSSL_cleanse(key.data(), key.size());
  return match;
}

void WipePassword(std::string& password) {
  if (!password.empty()) OPENSSL_cleanse(password.data(), password.size());
  password.clear();
}

bool IsPasswordHash(std::string_view hash) {
  Parsed stored;
  return Parse(hash, stored);
}

}  // namespace dxb
