// A throw-away PostgreSQL server for test programs (see pgcluster.h).
#include "taudit/pgcluster.h"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

namespace taudit_test {
namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";

std::string BinFolder() {
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen("pg_config --bindir 2>/dev/null", "r"), pclose);
  char line[4096] = "";
  if (!p || !fgets(line, sizeof line, p.get())) return "";
  std::string s = line;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  uint16_t port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

}  // namespace

std::vector<std::string> PgCluster::AsServerUser(const std::string& program,
                                                 const std::vector<std::string>& args) const {
  std::vector<std::string> v;
  if (root_)
    v = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--pdeathsig=INT"};
  else
    v = {"--pdeathsig=INT"};
  v.push_back(bin_ + "/" + program);
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

PgCluster::PgCluster() {
  root_ = geteuid() == 0;
  bin_ = BinFolder();
  if (bin_.empty()) {
    fprintf(stderr, "pgcluster: pg_config --bindir gave nothing\n");
    return;
  }
  const std::string pwfile = dir_.File("pwfile");
  WriteFile(pwfile, std::string(kAdminPassword) + "\n");
  if (root_) {
    passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr || chown(dir_.Path().c_str(), nobody->pw_uid, nobody->pw_gid) != 0 ||
        chown(pwfile.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
      fprintf(stderr, "pgcluster: cannot give the folder to nobody\n");
      return;
    }
  }
  ProgramResult init = RunProgram(
      kSetpriv, AsServerUser("initdb", {"-D", dir_.File("data"), "-U", kAdmin, "--pwfile=" + pwfile,
                                        "--auth-local=trust", "--auth-host=scram-sha-256", "-N", "-E", "UTF8",
                                        "--locale=C"}));
  if (init.Status != 0) {
    fprintf(stderr, "pgcluster: initdb failed: %s%s\n", init.Out.c_str(), init.Err.c_str());
    return;
  }
  for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
    port_ = FreePort();
    Launch();
  }
}

PgCluster::~PgCluster() { Stop(); }

bool PgCluster::Launch() {
  pid_ = StartProgram(kSetpriv,
                      AsServerUser("postgres", {"-D", dir_.File("data"), "-c", "listen_addresses=127.0.0.1", "-p",
                                                std::to_string(port_), "-k", dir_.Path(), "-c", "fsync=off",
                                                "-c", "max_connections=50", "-c", "shared_buffers=32MB"}),
                      dir_.File("server.log." + std::to_string(port_)));
  if (pid_ <= 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      fprintf(stderr, "pgcluster: postgres ended: %s\n", ServerLog().c_str());
      pid_ = -1;
      return false;
    }
    ProgramResult ready =
        RunProgram(bin_ + "/pg_isready", {"-q", "-h", dir_.Path(), "-p", std::to_string(port_), "-U", kAdmin});
    if (ready.Status == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Stop();
  return false;
}

bool PgCluster::Stop() {
  if (pid_ <= 0) return true;
  kill(pid_, SIGINT);
  WaitProgram(pid_);
  pid_ = -1;
  return true;
}

bool PgCluster::Start() {
  if (pid_ > 0) return true;
  return Launch();
}

std::string PgCluster::ServerLog() const { return ReadFile(dir_.File("server.log." + std::to_string(port_))); }

std::string PgCluster::NewDatabase() {
  std::string name = "t" + std::to_string(++databases_);
  Query("postgres", "CREATE DATABASE " + name);
  return name;
}

std::string PgCluster::TcpConnect(const std::string& db) const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + db;
}

std::string PgCluster::SocketConnect(const std::string& db) const {
  return "host=" + dir_.Path() + " port=" + std::to_string(port_) + " dbname=" + db + " user=" + kAdmin;
}

std::vector<PgRow> PgCluster::Query(const std::string& db, const std::string& sql, std::string* error) {
  std::vector<PgRow> rows;
  std::unique_ptr<PGconn, void (*)(PGconn*)> c(PQconnectdb(SocketConnect(db).c_str()), PQfinish);
  std::string failure;
  if (PQstatus(c.get()) != CONNECTION_OK) {
    failure = PQerrorMessage(c.get());
  } else {
    PGresult* r = PQexec(c.get(), sql.c_str());
    ExecStatusType s = PQresultStatus(r);
    if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) {
      failure = PQresultErrorMessage(r);
    } else {
      for (int i = 0; i < PQntuples(r); ++i) {
        PgRow row;
        for (int j = 0; j < PQnfields(r); ++j)
          row.push_back(PQgetisnull(r, i, j) ? std::nullopt
                                             : std::optional<std::string>(std::string(
                                                   PQgetvalue(r, i, j), size_t(PQgetlength(r, i, j)))));
        rows.push_back(std::move(row));
      }
    }
    PQclear(r);
  }
  if (!failure.empty()) {
    if (error) *error = failure;
    else fprintf(stderr, "pgcluster: %s: %s\n", sql.c_str(), failure.c_str());
  }
  return rows;
}

std::string PgCluster::Value(const std::string& db, const std::string& sql) {
  std::vector<PgRow> rows = Query(db, sql);
  if (rows.empty() || rows[0].empty() || !rows[0][0]) return "";
  return *rows[0][0];
}

PgCluster& SharedPgCluster() {
  static PgCluster cluster;
  return cluster;
}

}  // namespace taudit_test
