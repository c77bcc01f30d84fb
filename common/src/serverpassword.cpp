// ServerPassword derivation (see serverpassword.h).
#include "taudit/serverpassword.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "taudit/md5.h"
#include "taudit/osl.h"

int DecodeServerIdentifier(std::string_view identifier, uint8_t bytes[SERVER_IDENTIFIER_BYTES]) {
  if (identifier.size() != 2 * SERVER_IDENTIFIER_BYTES) return 0;
  for (size_t i = 0; i < SERVER_IDENTIFIER_BYTES; ++i)
    bytes[i] = uint8_t(OSLStrToU32(identifier.substr(2 * i, 2), 16));
  return 1;
}

const char* ServerSecretPath() {
  const char* path = getenv("TAUDIT_SERVER_SECRET");
  return path && *path ? path : SERVER_SECRET_DEFAULT_PATH;
}

namespace {

enum class Secret { Absent, Loaded, Unusable };

// Reads the whole secret file into `key`; the key never leaves this file's
// stack frames, which wipe it.
Secret ReadSecret(const char* path, uint8_t* key, size_t* keyBytes) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Secret::Absent : Secret::Unusable;
  size_t n = 0;
  bool failed = false;
  while (n <= SERVER_SECRET_MAX_BYTES) {
    ssize_t got = read(fd, key + n, SERVER_SECRET_MAX_BYTES + 1 - n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failed = true;
    if (got <= 0) break;
    n += size_t(got);
  }
  close(fd);
  if (n > 0 && key[n - 1] == '\n') --n;
  if (n > 0 && key[n - 1] == '\r') --n;
  if (failed || n < SERVER_SECRET_MIN_BYTES || n > SERVER_SECRET_MAX_BYTES) return Secret::Unusable;
  *keyBytes = n;
  return Secret::Loaded;
}

}  // namespace

int DeriveServerPassword(const uint8_t identifier[SERVER_IDENTIFIER_BYTES], std::string_view treeName,
                         char password[SERVER_PASSWORD_BYTES], const char* secretPath) {
  password[0] = '\0';
  uint8_t key[SERVER_SECRET_MAX_BYTES + 1];
  size_t keyBytes = 0;
  Secret secret = ReadSecret(secretPath ? secretPath : ServerSecretPath(), key, &keyBytes);
  if (secret == Secret::Unusable) {
    OPENSSL_cleanse(key, sizeof key);
    return 0;
  }
  uint8_t digest[EVP_MAX_MD_SIZE];
  if (secret == Secret::Absent) {
    MD5State state;
    MD5Reset(&state);
    MD5AddData(&state, identifier, SERVER_IDENTIFIER_BYTES);
    MD5AddData(&state, treeName.data(), uint32_t(treeName.size()));
    MD5GetDigest(digest, &state);
  } else {
    std::string message(reinterpret_cast<const char*>(identifier), SERVER_IDENTIFIER_BYTES);
    message.append(treeName);
    unsigned digestBytes = 0;
    const uint8_t* made = HMAC(EVP_sha256(), key, int(keyBytes),
                               reinterpret_cast<const uint8_t*>(message.data()), message.size(), digest,
                               &digestBytes);
    OPENSSL_cleanse(key, sizeof key);
    if (!made || digestBytes < 16) return 0;
  }
  MD5DigestToHex(digest, password);
  OPENSSL_cleanse(digest, sizeof digest);
  return 1;
}
