// What the certificate tool's tests share: a temporary directory per test,
// running a program (tesscert, the openssl command line, the install script)
// with its output captured, and reading back files.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "taudit/testenv.h"
#include <utility>
#include <vector>

class TempDir {
 public:
  TempDir() {
    std::string pattern = std::filesystem::temp_directory_path() / "tesscert-XXXXXX";
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct RunOptions {
  std::string directory;                                     // working directory; empty: ours
  std::vector<std::pair<std::string, std::string>> environment;  // added or replaced
  long fileSizeLimit = -1;  // bytes any file may grow to (a full disk); -1: no limit
  int umask = -1;           // -1: ours
};

struct RunResult {
  int status = -1;  // exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

inline std::string ReadDescriptor(int fd) {
  std::string text;
  lseek(fd, 0, SEEK_SET);
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
  close(fd);
  return text;
}

// Runs `argv` (looked up in PATH) to its end.
inline RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options = {}) {
  RunResult result;
  int out = memfd_create("stdout", 0);
  int err = memfd_create("stderr", 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) _exit(126);
    for (const auto& [name, value] : options.environment) setenv(name.c_str(), value.c_str(), 1);
    if (options.umask >= 0) umask(mode_t(options.umask));
    if (options.fileSizeLimit >= 0) {
      // Writes past the limit fail with EFBIG instead of ending the process.
      signal(SIGXFSZ, SIG_IGN);
      rlimit limit{rlim_t(options.fileSizeLimit), rlim_t(options.fileSizeLimit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = ReadDescriptor(out);
  result.err = ReadDescriptor(err);
  return result;
}

inline std::string BinaryPath(const char* name) { return taudit_test::BinDir() + "/" + name; }

inline std::string SourcePath(const char* name) { return taudit_test::SourceDir() + "/" + name; }

inline std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Permission bits of `path`, or -1 when there is no such file.
inline int FileMode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// The names in a directory, sorted.
inline std::vector<std::string> DirectoryNames(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}
