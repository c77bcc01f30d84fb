// What the certificate tool's tests share: a temporary directory per test,
// running a program (tesscert, the openssl command line, the install script)
// with its output captured, reading back files, and a TLS handshake between
// two certificates.
#pragma once

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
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

#include <memory>
#include <utility>
#include <vector>

#include "taudit/certid.h"
#include "taudit/testenv.h"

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
    // Nothing to read: a run that would wait for input ends instead.
    int none = open("/dev/null", O_RDONLY);
    if (none >= 0) dup2(none, STDIN_FILENO);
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

inline std::string CertIdentifier(const X509* certificate) {
  char name[64];
  GetCertIdentifier(certificate, TAUDIT_ID_OID, TAUDIT_ID_SHORT_NAME, TAUDIT_ID_LONG_NAME, name,
                    sizeof name);
  return name;
}

// The identifier of the first certificate in a PEM file.
inline std::string FileIdentifier(const std::string& path) {
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return "(no file)";
  X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
  fclose(file);
  std::string name = certificate ? CertIdentifier(certificate) : "(no certificate)";
  X509_free(certificate);
  return name;
}

struct SSLCtxFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SSLSessionFree {
  void operator()(SSL* session) const { SSL_free(session); }
};
using SSLCtxPtr = std::unique_ptr<SSL_CTX, SSLCtxFree>;
using SSLPtr = std::unique_ptr<SSL, SSLSessionFree>;

struct Login {
  bool established = false;
  std::string application;  // the identifier of the client's certificate, as the server sees it
  std::string version;
};

// A TLS handshake between a server that uses `serverCert` as its certificate,
// and a client presenting `clientCert`, at the library's default security
// level. Both sides trust the certificates in `trusted`; without it, only
// `serverCert`.
inline Login TLSLogin(const std::string& serverCert, const std::string& serverKey,
                      const std::string& clientCert, const std::string& clientKey,
                      std::string trusted = "") {
  if (trusted.empty()) trusted = serverCert;
  Login login;
  SSLCtxPtr server(SSL_CTX_new(TLS_server_method()));
  SSLCtxPtr client(SSL_CTX_new(TLS_client_method()));
  if (!server || !client ||
      SSL_CTX_use_certificate_file(server.get(), serverCert.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(server.get(), serverKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(server.get()) != 1 ||
      SSL_CTX_load_verify_locations(server.get(), trusted.c_str(), nullptr) != 1 ||
      SSL_CTX_use_certificate_file(client.get(), clientCert.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(client.get(), clientKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_load_verify_locations(client.get(), trusted.c_str(), nullptr) != 1) {
    ERR_print_errors_fp(stderr);
    return login;
  }
  SSL_CTX_set_verify(server.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_verify(client.get(), SSL_VERIFY_PEER, nullptr);

  SSLPtr serverSide(SSL_new(server.get()));
  SSLPtr clientSide(SSL_new(client.get()));
  BIO* serverBio = nullptr;
  BIO* clientBio = nullptr;
  if (!serverSide || !clientSide || !BIO_new_bio_pair(&serverBio, 0, &clientBio, 0))
    return login;
  SSL_set_bio(serverSide.get(), serverBio, serverBio);
  SSL_set_bio(clientSide.get(), clientBio, clientBio);
  SSL_set_accept_state(serverSide.get());
  SSL_set_connect_state(clientSide.get());

  auto pending = [](SSL* session, int result) {
    int error = SSL_get_error(session, result);
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
  };
  // TLS 1.3 clients finish first; the server decides on the client's
  // certificate after them, so go on until the server is done too.
  for (int round = 0; round < 20; ++round) {
    int clientResult = SSL_do_handshake(clientSide.get());
    int serverResult = SSL_do_handshake(serverSide.get());
    if (serverResult == 1 && clientResult == 1) {
      login.established = true;
      break;
    }
    if ((serverResult != 1 && !pending(serverSide.get(), serverResult)) ||
        (clientResult != 1 && !pending(clientSide.get(), clientResult)))
      break;
  }
  ERR_clear_error();
  if (login.established) {
    login.application = CertIdentifier(SSL_get0_peer_certificate(serverSide.get()));
    login.version = SSL_get_version(serverSide.get());
  }
  return login;
}
