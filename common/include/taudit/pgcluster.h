// A throw-away PostgreSQL server for the tests of a program: initdb into a
// temporary folder and postgres on a free loopback port, with fsync off,
// password logins (scram-sha-256) on TCP and trusted logins of the
// administrator over the cluster's own Unix socket. As root both run as
// `nobody` through setpriv (initdb refuses root; the folder is given to that
// user), else as the current user; small (50 connections, 32 MB of shared
// buffers), since many test programs run one at once. The server programs come from
// `pg_config --bindir`. The server gets SIGINT (fast shutdown) when the
// cluster goes, and also when the test program dies.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "taudit/testsupport.h"

namespace taudit_test {

using PgRow = std::vector<std::optional<std::string>>;

class PgCluster {
 public:
  // Makes the cluster and starts its server; Ready() tells whether it runs.
  PgCluster();
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  bool Ready() const { return pid_ > 0; }
  // Stops the server (SIGINT, waits for it) and starts it again on the same
  // port and folder.
  bool Stop();
  bool Start();

  uint16_t Port() const { return port_; }
  const std::string& Folder() const { return dir_.Path(); }
  std::string SocketFolder() const { return dir_.Path(); }
  std::string ServerLog() const;
  static constexpr const char* kAdmin = "taudit_admin";
  static constexpr const char* kAdminPassword = "admin-secret";

  // A new database of the administrator, for one test.
  std::string NewDatabase();
  // A connect string that reaches database `db` over TCP on loopback.
  std::string TcpConnect(const std::string& db) const;
  // The administrator's connect string over the Unix socket.
  std::string SocketConnect(const std::string& db) const;

  // Runs SQL (one or more statements) as the administrator in database
  // `db`; the rows of the last statement. On failure: empty, with the server's
  // message in *error, or on standard error when error is NULL.
  std::vector<PgRow> Query(const std::string& db, const std::string& sql, std::string* error = nullptr);
  // The first column of the first row ("" when none or NULL).
  std::string Value(const std::string& db, const std::string& sql);

 private:
  std::vector<std::string> AsServerUser(const std::string& program, const std::vector<std::string>& args) const;
  bool Launch();

  TempDir dir_;
  std::string bin_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  unsigned databases_ = 0;
  bool root_ = false;
};

// One cluster for the whole test program, made on first use.
PgCluster& SharedPgCluster();

}  // namespace taudit_test
