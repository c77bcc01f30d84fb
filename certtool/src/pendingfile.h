// A certificate or key file written under a temporary name beside its final
// path and renamed over it only once complete, so that a run that fails
// halfway (a key that cannot be made, a full disk) leaves the old file as it
// was. The temporary file has its final mode from its creation: a private key
// is never readable by others, not even for a moment.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

class PendingFile {
 public:
  PendingFile() = default;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  // Removes the temporary file unless it was committed.
  ~PendingFile();

  // Creates the temporary file for `path` with exactly `mode`. False when the
  // directory refuses it.
  bool Create(const std::string& path, mode_t mode);
  // Writes all of `bytes` and syncs them to the disk. False on any error.
  bool Write(std::string_view bytes);
  // Renames the complete file over its final path. False on any error (the
  // final path is then as it was).
  bool Commit();

  const std::string& Path() const { return path_; }

 private:
  std::string path_;       // the final name
  std::string temporary_;  // empty once committed or never created
  int fd_ = -1;
};
