// A thin RAII layer over SQLite for the embedded store: one Database per
// connection with its prepared statements cached, a Query that borrows one
// of them for a single use, and a Transaction that rolls back unless it was
// committed. SQLite failures become dxb::Failure with a DXB_ERR_* code.
#pragma once

#include <sqlite3.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace dxb {

// Thrown inside the library's C++ code and caught before any call returns to
// a caller of dxb.h; Code is a DXB_ERR_* value.
struct Failure {
  int Code;
};
[[noreturn]] void Fail(int code);

// The DXB_ERR_* code for an SQLite result code.
int SqliteCode(int rc);

class Database {
 public:
  // Opens the file (flags as for sqlite3_open_v2) and prepares the
  // connection: busy timeout, foreign keys, full synchronous commits.
  static std::unique_ptr<Database> Open(const std::string& path, int flags, unsigned busyMs);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite3* Handle() const { return db_; }
  // Runs statements without results.
  void Exec(const char* sql);

 private:
  friend class Query;
  struct Cached {
    sqlite3_stmt* Statement = nullptr;
    bool InUse = false;
  };
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  // Keyed by the SQL text's address: every statement is a string constant.
  std::unordered_map<const char*, Cached> cache_;
};

// One use of a prepared statement: bind, step through the rows, done. A
// statement that is already in use (a query run while another of the same
// text is open) is prepared afresh.
class Query {
 public:
  Query(Database& db, const char* sql);
  ~Query();
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Query& Bind(int index, std::string_view text);
  Query& Bind(int index, int64_t number);
  Query& BindNull(int index);
  // Advances to the next row; false when there is none.
  bool Step();
  // Steps to the end (statements without results).
  void Run();

  int64_t Int(int column) const;
  std::string Text(int column) const;
  bool IsNull(int column) const;

 private:
  Database& db_;
  sqlite3_stmt* statement_;
  Database::Cached* cached_;  // NULL for a statement of its own
};

// BEGIN (reads) or BEGIN IMMEDIATE (writes, so that waiting for another
// writer happens at the start, under the busy timeout, and never as a failed
// upgrade half-way through).
class Transaction {
 public:
  Transaction(Database& db, bool write);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void Commit();

 private:
  Database& db_;
  bool open_;
};

}  // namespace dxb
