// Creation of the server secret file.
//
// The file appears whole or not at all: the bytes go to a private temporary
// file beside it, which is then linked to the final name. A secret made by a
// concurrent run in the meantime wins, so two runs never end with different
// passwords.
#include "serversecret.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

namespace {

std::string Reason(std::string_view what, std::string_view path, int error) {
  return std::string(what) + " " + std::string(path) + ": " + strerror(error);
}

// mkdir -p for the parents of `path` (mode 0755: the directory also holds
// certificates; the secret itself is private).
int MakeParents(const std::string& path, std::string* error) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string parent = path.substr(0, slash);
    if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
      *error = Reason("Cannot create the directory", parent, errno);
      return 0;
    }
  }
  return 1;
}

bool WriteAll(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= size_t(n);
  }
  return true;
}

bool RandomBytes(unsigned char* bytes, size_t length) {
  while (length > 0) {
    ssize_t n = getrandom(bytes, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= size_t(n);
  }
  return true;
}

}  // namespace

int EnsureServerSecret(const char* path, std::string* error) {
  struct stat status;
  if (lstat(path, &status) == 0) return 1;
  if (errno != ENOENT) {
    *error = Reason("Cannot examine the server secret", path, errno);
    return 0;
  }
  const std::string target(path);
  if (!MakeParents(target, error)) return 0;

  unsigned char random[SERVER_SECRET_RANDOM_BYTES];
  char text[2 * SERVER_SECRET_RANDOM_BYTES + 1];
  if (!RandomBytes(random, sizeof random)) {
    *error = Reason("No random bytes for the server secret", path, errno);
    return 0;
  }
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < sizeof random; ++i) {
    text[2 * i] = digits[random[i] >> 4];
    text[2 * i + 1] = digits[random[i] & 0xF];
  }
  text[sizeof text - 1] = '\n';
  OPENSSL_cleanse(random, sizeof random);

  std::string temporary = target + ".XXXXXX";
  int fd = mkstemp(temporary.data());  // mode 0600
  if (fd < 0) {
    OPENSSL_cleanse(text, sizeof text);
    *error = Reason("Cannot create the server secret", path, errno);
    return 0;
  }
  bool written = fchmod(fd, S_IRUSR | S_IWUSR) == 0 && WriteAll(fd, text, sizeof text) && fsync(fd) == 0;
  int saved = errno;
  OPENSSL_cleanse(text, sizeof text);
  if (close(fd) != 0 && written) {
    written = false;
    saved = errno;
  }
  if (written && link(temporary.c_str(), path) != 0 && errno != EEXIST) {
    written = false;
    saved = errno;
  }
  unlink(temporary.c_str());
  if (!written) {
    *error = Reason("Cannot write the server secret", path, saved);
    return 0;
  }
  return 1;
}
