// Test support for tesscfg (see tooltest.h).
#include "tooltest.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "commandline.h"
#include "login.h"
#include "names.h"
#include "taudit/testenv.h"
#include "toolstate.h"

namespace tooltest {

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& input, const std::vector<std::string>& environment) {
  ProgramResult result;
  const std::string path = program.find('/') == std::string::npos ? taudit_test::BinDir() + "/" + program : program;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return result;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (const std::string& e : environment) {
      size_t eq = e.find('=');
      if (eq == std::string::npos)
        unsetenv(e.c_str());
      else
        setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
  int open = 2;
  while (open > 0 || fds[2].fd >= 0) {
    if (poll(fds, 3, 60000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? result.Out : result.Err).append(buffer, size_t(n));
      }
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(fds[2].fd, input.data() + written, input.size() - written);
      if (n > 0) written += size_t(n);
      if (n <= 0 || written == input.size()) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  for (pollfd& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  result.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

TempDir::TempDir() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/tesscfg-test-XXXXXX";
  path_ = mkdtemp(pattern.data()) ? pattern : std::string();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool CreateStore(const std::string& store) {
  ProgramResult r = RunProgram("dxbadmin", {"--store", store, "create", kTree, "ORG", "SRV1", "Admin"},
                               std::string(kAdminPassword) + "\n", {"TAUDIT_DXB_HASH_ITERATIONS=1000"});
  if (r.Status != 0) ADD_FAILURE() << "dxbadmin create: " << r.Err;
  return r.Status == 0;
}

std::string DumpStore(const std::string& store) {
  ProgramResult r = RunProgram("dxbadmin", {"--store", store, "dump"});
  EXPECT_EQ(r.Status, 0) << r.Err;
  return r.Out;
}

void RecordingDisplay::Heading(int message) {
  if (Headings.empty() || Headings.back() != message) Headings.push_back(message);
}

void RecordingDisplay::Item(std::string_view name, std::string_view result) {
  Items.emplace_back(std::string(name), std::string(result));
}

void RecordingDisplay::ProgressText(int, std::string_view text) { Texts.emplace_back(text); }

int RecordingDisplay::ConfirmDialog(int message) {
  Dialogs.push_back(message);
  return ConfirmAnswer;
}

std::vector<std::string> RecordingDisplay::ResultsOf(const std::string& name) const {
  std::vector<std::string> results;
  for (const auto& [n, r] : Items)
    if (n == name) results.push_back(r);
  return results;
}

int RecordingDisplay::Count(const std::string& result) const {
  int n = 0;
  for (const auto& item : Items) n += item.second == result;
  return n;
}

void RecordingDisplay::Clear() {
  Rows.clear();
  Headings.clear();
  Dialogs.clear();
  Windows.clear();
  Items.clear();
  Texts.clear();
  Failures.clear();
}

void ConfigurationTest::SetUp() {
  ASSERT_FALSE(dir_.Path().empty());
  // A folder of its own for each set-up, so that a test may start over.
  run_ = dir_.File("run" + std::to_string(++runs_));
  ASSERT_EQ(mkdir(run_.c_str(), 0700), 0);
  store_ = run_ + "/directory.db";
  secret_ = run_ + "/etc/server.secret";
  ASSERT_TRUE(CreateStore(store_));
  setenv("TAUDIT_DXB_STORE", store_.c_str(), 1);
  setenv("TAUDIT_SERVER_SECRET", secret_.c_str(), 1);
  setenv("TAUDIT_DXB_HASH_ITERATIONS", "1000", 1);
  unsetenv("TAUDIT_ADMIN_PASSWORD");
  unsetenv("TAUDIT_MYSQL_PASSWORD");
  DXBTerminate();
  ResetToolState(&display_);
  ASSERT_TRUE(OpenDirectory());
  Tool.LogSchemaDirectory = RepositorySchemas();
  ASSERT_EQ(AdministratorLogin(kAdmin, kAdminPassword, true), LoginResult::LoggedIn);
  list_ = DXBCreateValueStruct(Tool.Directory, nullptr);
  ASSERT_NE(list_, nullptr);
}

void ConfigurationTest::TearDown() {
  if (list_) DXBDestroyValueStruct(list_);
  ReleaseLogin();
  ResetToolState(nullptr);
  DXBTerminate();
}

std::vector<std::string> ConfigurationTest::Read(const std::string& object, const std::string& attribute) {
  std::vector<std::string> values;
  int n = DXBRead(object.c_str(), attribute.c_str(), list_);
  for (int i = 0; i < n; ++i) values.emplace_back(list_->Values[i]);
  return values;
}

bool ConfigurationTest::Exists(const std::string& object) { return DXBIsObject(object.c_str(), list_) != 0; }

std::string ConfigurationTest::ClassOf(const std::string& object) {
  char name[DXB_CLASS_NAME_BYTES] = "";
  return DXBGetObjectDetails(object.c_str(), name, nullptr, nullptr, list_) ? name : "";
}

std::vector<std::string> ConfigurationTest::Objects(const std::string& container) {
  std::vector<std::string> names;
  int n = DXBEnumerateObjects(container.c_str(), nullptr, DXB_ENUM_SUBTREE, list_);
  for (int i = 0; i < n; ++i) names.emplace_back(list_->Values[i]);
  return names;
}

std::string ConfigurationTest::RepositorySchemas() { return taudit_test::SourceDir() + "/configtool/logschema"; }

}  // namespace tooltest
