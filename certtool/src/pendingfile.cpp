// Files replaced whole or not at all (see pendingfile.h).
#include "pendingfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

// A fresh temporary name in `folder` made by `make` (which takes the name and
// gives true once it has made the file); false after many names in use.
template <typename Make>
bool MakeTemporaryName(std::string* name, Make make) {
  static constexpr char letters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[8];
    if (getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) return false;
    *name = ".tc";
    for (unsigned char r : random) name->push_back(letters[r % (sizeof letters - 1)]);
    if (make(*name)) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

}  // namespace

PendingFile::~PendingFile() {
  if (fd_ >= 0) close(fd_);
  if (!temporary_.empty()) unlinkat(folder_, temporary_.c_str(), 0);
  if (!old_.empty()) unlinkat(folder_, old_.c_str(), 0);
  if (folder_ >= 0) close(folder_);
}

bool PendingFile::Create(const std::string& path, mode_t mode) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  int folderFd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) return false;
  path_ = path;
  name_ = name;
  folder_ = folderFd;
  int fd = -1;
  bool made = MakeTemporaryName(&temporary_, [&](const std::string& candidate) {
    fd = openat(folder_, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    return fd >= 0;
  });
  if (!made) {
    temporary_.clear();
    return false;
  }
  fd_ = fd;
  return fchmod(fd_, mode) == 0;
}

bool PendingFile::Write(std::string_view bytes) {
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    ssize_t written = write(fd_, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(size_t(written));
  }
  return fsync(fd_) == 0;
}

bool PendingFile::KeepOld() {
  struct stat st;
  if (fstatat(folder_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  // A folder cannot be linked, and no rename replaces it by a file either.
  if (S_ISDIR(st.st_mode)) return true;
  bool linked = MakeTemporaryName(&old_, [&](const std::string& candidate) {
    return linkat(folder_, name_.c_str(), folder_, candidate.c_str(), 0) == 0;
  });
  if (!linked) old_.clear();
  return linked;
}

void PendingFile::RestoreOld() {
  if (!replaced_) return;
  if (!old_.empty()) {
    if (renameat(folder_, old_.c_str(), folder_, name_.c_str()) == 0) old_.clear();
  } else {
    unlinkat(folder_, name_.c_str(), 0);
  }
  replaced_ = false;
}

void PendingFile::DropOld() {
  if (!old_.empty()) unlinkat(folder_, old_.c_str(), 0);
  old_.clear();
}

PendingFile* CommitPair(PendingFile* first, PendingFile* second) {
  for (PendingFile* file : {first, second}) {
    if (file->fd_ < 0) return file;
    int fd = file->fd_;
    file->fd_ = -1;
    if (close(fd) != 0) return file;
  }
  for (PendingFile* file : {first, second})
    if (!file->KeepOld()) return file;
  for (PendingFile* file : {first, second}) {
    if (renameat(file->folder_, file->temporary_.c_str(), file->folder_, file->name_.c_str()) !=
        0) {
      first->RestoreOld();
      return file;
    }
    file->temporary_.clear();
    file->replaced_ = true;
  }
  first->DropOld();
  second->DropOld();
  return nullptr;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  std::error_code error;
  std::filesystem::path ra = std::filesystem::weakly_canonical(std::filesystem::absolute(a), error);
  if (error) return a == b;
  std::filesystem::path rb = std::filesystem::weakly_canonical(std::filesystem::absolute(b), error);
  if (error) return a == b;
  return ra == rb;
}
