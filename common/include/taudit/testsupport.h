// What tests across the project share: scratch folders, whole-file reads and
// writes, and running this build's programs with their output captured.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "taudit/testenv.h"

namespace taudit_test {

struct ProgramResult {
  int Status = -1;  // exit status, or 128 + signal; -1 when it did not start
  std::string Out, Err;
};

// `program` is a name in this build's bin folder, or a path with a '/'.
// `environment` entries are "NAME=VALUE" (set or replace) or "NAME" (remove),
// applied on top of this process's environment.
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& input = "",
                         const std::vector<std::string>& environment = {});

// Starts a program with standard input from /dev/null and standard output and
// error going to the file `output`; returns its process id, or -1.
pid_t StartProgram(const std::string& program, const std::vector<std::string>& arguments,
                   const std::string& output, const std::vector<std::string>& environment = {});
// Waits for a started program; its exit status, or 128 + signal, or -1.
int WaitProgram(pid_t pid);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
bool FileExists(const std::string& path);

// A new folder under the temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A free TCP port on the loopback address (bound once, then released), and
// whether something accepts connections on one.
uint16_t FreeTcpPort();
bool AcceptsConnections(uint16_t port);

}  // namespace taudit_test
