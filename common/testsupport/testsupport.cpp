// Test support shared by the project's test programs (see testsupport.h).
#include "taudit/testsupport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace taudit_test {
namespace {

// argv and envp for posix_spawn, kept alive with the strings they point at.
struct SpawnArguments {
  std::vector<std::string> Strings, Environment;
  std::vector<char*> Argv, Envp;
  std::string Path;

  SpawnArguments(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& changes) {
    Path = program.find('/') == std::string::npos ? BinDir() + "/" + program : program;
    Strings.push_back(Path);
    Strings.insert(Strings.end(), arguments.begin(), arguments.end());
    for (std::string& a : Strings) Argv.push_back(a.data());
    Argv.push_back(nullptr);

    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      bool changed = false;
      for (const std::string& c : changes) changed = changed || nameOf(c) == nameOf(entry);
      if (!changed) Environment.push_back(entry);
    }
    for (const std::string& c : changes)
      if (c.find('=') != std::string::npos) Environment.push_back(c);
    for (std::string& e : Environment) Envp.push_back(e.data());
    Envp.push_back(nullptr);
  }
};

pid_t Spawn(const std::string& program, const std::vector<std::string>& arguments,
            const std::vector<std::string>& environment, const std::string& in,
            const std::string& out, const std::string& err) {
  SpawnArguments args(program, arguments, environment);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (err == out)
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args.Path.c_str(), &actions, nullptr, args.Argv.data(), args.Envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace

pid_t StartProgram(const std::string& program, const std::vector<std::string>& arguments,
                   const std::string& output, const std::vector<std::string>& environment) {
  return Spawn(program, arguments, environment, "/dev/null", output, output);
}

int WaitProgram(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& input, const std::vector<std::string>& environment) {
  // Files rather than pipes: nothing to pump, and no deadlock whatever the
  // program writes or leaves unread.
  TempDir io;
  WriteFile(io.File("in"), input);
  ProgramResult result;
  pid_t pid = Spawn(program, arguments, environment, io.File("in"), io.File("out"), io.File("err"));
  if (pid < 0) {
    result.Err = "cannot start " + program;
    return result;
  }
  result.Status = WaitProgram(pid);
  result.Out = ReadFile(io.File("out"));
  result.Err = ReadFile(io.File("err"));
  return result;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool FileExists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "taudit-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

uint16_t FreeTcpPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

bool AcceptsConnections(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

}  // namespace taudit_test
