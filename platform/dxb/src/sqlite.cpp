// The SQLite layer of the embedded store (see sqlite.h).
#include "sqlite.h"

#include <string>

#include "dxb.h"

namespace dxb {

void Fail(int code) { throw Failure{code}; }

int SqliteCode(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return DXB_ERR_BUSY;
    case SQLITE_NOMEM:
      return DXB_ERR_NO_MEMORY;
    default:
      return DXB_ERR_SYSTEM_FAILURE;
  }
}

std::unique_ptr<Database> Database::Open(const std::string& path, int flags, unsigned busyMs) {
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close(handle);
    Fail(rc == SQLITE_CANTOPEN ? DXB_ERR_INVALID_CONTEXT : SqliteCode(rc));
  }
  std::unique_ptr<Database> db(new Database(handle));
  sqlite3_extended_result_codes(handle, 1);
  sqlite3_busy_timeout(handle, int(busyMs > 0x7FFFFFFFu ? 0x7FFFFFFFu : busyMs));
  db->Exec("PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL;");
  return db;
}

Database::~Database() {
  for (auto& entry : cache_) sqlite3_finalize(entry.second.Statement);
  sqlite3_close(db_);
}

void Database::Exec(const char* sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) Fail(SqliteCode(rc));
}

Query::Query(Database& db, const char* sql) : db_(db), statement_(nullptr), cached_(nullptr) {
  Database::Cached& slot = db.cache_[sql];
  if (slot.Statement && !slot.InUse) {
    statement_ = slot.Statement;
    slot.InUse = true;
    cached_ = &slot;
    return;
  }
  sqlite3_stmt* fresh = nullptr;
  int rc = sqlite3_prepare_v2(db.db_, sql, -1, &fresh, nullptr);
  if (rc != SQLITE_OK) Fail(SqliteCode(rc));
  if (!slot.Statement) {
    slot.Statement = fresh;
    slot.InUse = true;
    cached_ = &slot;
  }
  statement_ = fresh;
}

Query::~Query() {
  if (cached_) {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    cached_->InUse = false;
  } else {
    sqlite3_finalize(statement_);
  }
}

Query& Query::Bind(int index, std::string_view text) {
  int rc = sqlite3_bind_text(statement_, index, text.data(), int(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) Fail(SqliteCode(rc));
  return *this;
}

Query& Query::Bind(int index, int64_t number) {
  int rc = sqlite3_bind_int64(statement_, index, number);
  if (rc != SQLITE_OK) Fail(SqliteCode(rc));
  return *this;
}

Query& Query::BindNull(int index) {
  int rc = sqlite3_bind_null(statement_, index);
  if (rc != SQLITE_OK) Fail(SqliteCode(rc));
  return *this;
}

bool Query::Step() {
  int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Fail(SqliteCode(rc));
}

void Query::Run() {
  while (Step()) {
  }
}

int64_t Query::Int(int column) const { return sqlite3_column_int64(statement_, column); }

std::string Query::Text(int column) const {
  const unsigned char* text = sqlite3_column_text(statement_, column);
  int length = sqlite3_column_bytes(statement_, column);
  if (!text) {
    if (sqlite3_errcode(db_.db_) == SQLITE_NOMEM) Fail(DXB_ERR_NO_MEMORY);
    return {};
  }
  return std::string(reinterpret_cast<const char*>(text), size_t(length));
}

bool Query::IsNull(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

Transaction::Transaction(Database& db, bool write) : db_(db), open_(false) {
  db.Exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
  open_ = true;
}

Transaction::~Transaction() {
  if (open_) sqlite3_exec(db_.Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::Commit() {
  db_.Exec("COMMIT");
  open_ = false;
}

}  // namespace dxb
