// Certificate and key files written under a temporary name beside their
// final paths and renamed over them only once complete, so that a run that
// fails halfway (a key that cannot be made, a full disk, a rename refused)
// leaves the old files as they were. A certificate and its key are put in
// place as a pair: both or neither. The temporary file has its final mode from
// its creation: a private key is never readable by others, not even for a
// moment. Temporary names are short and opened relative to the folder, so
// that every path within the length limits works.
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
  // folder refuses it.
  bool Create(const std::string& path, mode_t mode);
  // Writes all of `bytes` and syncs them to the disk. False on any error.
  bool Write(std::string_view bytes);

  const std::string& Path() const { return path_; }

  // Renames both complete files over their final paths, `first` first. When
  // either rename fails, both final paths are as they were before and the
  // file that failed is given back; none on success.
  friend PendingFile* CommitPair(PendingFile* first, PendingFile* second);

 private:
  // Links the file now at the final path to a new temporary name (none when
  // there is no file there). False when it cannot be kept.
  bool KeepOld();
  // Puts the kept file back (or removes the new one when there was none).
  void RestoreOld();
  void DropOld();

  std::string path_;       // the final path as given
  std::string name_;       // its last component, within folder_
  int folder_ = -1;        // the folder the names are relative to
  std::string temporary_;  // empty once committed or never created
  std::string old_;        // the kept old file's temporary name, or empty
  bool replaced_ = false;  // renamed into place
  int fd_ = -1;
};

// True when the paths `a` and `b` name one file: the same path once resolved,
// or one device and inode where both exist.
bool SameFile(const std::string& a, const std::string& b);
