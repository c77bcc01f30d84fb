// The SQL call layer over libpq (see oci.h for what each call promises).
//
// Every handle starts with the same header (a mark and its type), so that a
// call can tell a handle of another type, or a freed one, from its own. An
// environment owns every handle made from it; a statement owns its bind and
// define records. Nothing here is shared between handle trees except a
// counter, so separate trees may be used from separate threads.
#include <libpq-fe.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "oci.h"
#include "translate.h"

namespace {

// As and OCIHandleFree compare this value before they trust the rest of a handle, so a pointer to
// some other object is turned away with OCI_INVALID_HANDLE instead of being cast.
constexpr uint32_t kHandleMark = 0x7E55A1C1;
// PostgreSQL gives its built-in types fixed numbers, so these two can be sent with a statement
// without asking the server's catalog first.
constexpr Oid kInt4Oid = 23;
constexpr Oid kByteaOid = 17;
// One fixed name is enough because RunQuery opens its cursor inside a transaction and ends that
// transaction before it returns; two cursors of this name never exist on one connection at the
// same time.
constexpr const char* kCursor = "taudit_cursor";

// Numbers both statements and connections. It is always incremented before it is read, so the
// first number given out is 1 and 0 is free to mean "no connection" in ConnectionId and
// PreparedOn. It is atomic because handle trees on different threads draw from it.
std::atomic<uint64_t> Serial{0};

// explicit_bzero is used because a compiler may drop a plain memset on memory that is not read
// again. The bytes have to be overwritten before clear(), which sets the size to 0 and would leave
// nothing to overwrite.
void Wipe(std::string& secret) {
  explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

// The common start of every handle. The public calls receive plain pointers and read Mark and Type
// through this struct, so it must stay the first base of each handle type, and the types must stay
// free of virtual functions, which could move the header away from the start of the object. The
// destructor is not virtual either: a handle has to be deleted as its real type, which Delete
// does.
struct OCIHandleHeader {
  uint32_t Mark = kHandleMark;
  ub4 Type;
  OCIEnv* Environment = nullptr;
  explicit OCIHandleHeader(ub4 type) : Type(type) {}
  ~OCIHandleHeader() { Mark = 0; }
};

// Holds the outcome of the latest call that was given this handle. Present decides whether
// OCIErrorGet has anything to report; Code alone cannot, since a warning is stored with code 0.
struct OCIError : OCIHandleHeader {
  OCIError() : OCIHandleHeader(OCI_HTYPE_ERROR) {}
  bool Present = false;
  sb4 Code = 0;
  // Five characters of SQLSTATE and the NUL. It stays empty for failures found by the layer itself
  // and for failed connections.
  char SqlState[6] = "";
  std::string Text;
};

struct OCIServer : OCIHandleHeader {
  OCIServer() : OCIHandleHeader(OCI_HTYPE_SERVER) {}
  ~OCIServer() { Wipe(Connect); }
  bool Attached = false;
  std::string Connect;
};

// One login and at most one live connection. Connection and ConnectionId change together: both are
// set at the end of a successful OCISessionBegin and both are reset by Close, so a session with a
// connection always has a nonzero id.
struct OCISession : OCIHandleHeader {
  OCISession() : OCIHandleHeader(OCI_HTYPE_SESSION) {}
  ~OCISession() {
    Close();
    Wipe(User);
    Wipe(Password);
  }
  // May be called again on a closed session. Resetting ConnectionId matters as much as the
  // pointer: statements compare it with PreparedOn to learn whether their server-side copy is on
  // this connection.
  void Close() {
    if (Connection != nullptr) PQfinish(Connection);
    Connection = nullptr;
    ConnectionId = 0;
  }
  std::string User, Password;
  PGconn* Connection = nullptr;
  uint64_t ConnectionId = 0;  // new for every connection, so statements know to prepare again
  // A warning the server sent during the current execution.
  bool Warned = false;
  // Holds the last warning only: OnNotice overwrites it each time, and OCIStmtExecute empties it
  // before a run.
  std::string Warning;
};

// Joins a server and a session for the calls that need both. The two pointers are borrowed, since
// the environment owns the handles; Unlink resets them when one of those handles is freed on its
// own.
struct OCISvcCtx : OCIHandleHeader {
  OCISvcCtx() : OCIHandleHeader(OCI_HTYPE_SVCCTX) {}
  OCIServer* Server = nullptr;
  OCISession* Session = nullptr;
};

// One parameter as the caller described it. Value and Indicator point into the caller's memory and
// are read by Gather at each execution, so that memory has to stay valid until then, and new
// contents are picked up without binding again.
struct OCIBind : OCIHandleHeader {
  OCIBind() : OCIHandleHeader(OCI_HTYPE_BIND) {}
  void* Value = nullptr;
  sb4 Width = 0;
  ub2 DataType = 0;
  sb2* Indicator = nullptr;
};

// One output column. For a fetch of several rows Value must have room for that many times Width
// bytes, and Indicator, when given, for one sb2 per row; Store writes row i at those offsets.
struct OCIDefine : OCIHandleHeader {
  OCIDefine() : OCIHandleHeader(OCI_HTYPE_DEFINE) {}
  void* Value = nullptr;
  sb4 Width = 0;
  ub2 DataType = 0;
  sb2* Indicator = nullptr;
};

namespace {
// The parameters of one execution, read from the binds; kept with the
// statement so that their buffers are reused by every execution.
struct Parameters {
  // The vectors run in parallel: index i belongs to placeholder i + 1. Values may point into Texts
  // or straight into the caller's bound memory, so the contents are good for the current execution
  // only and Gather fills them anew each time.
  std::vector<std::string> Texts;  // integers as text
  std::vector<const char*> Values;
  std::vector<int> Lengths, Formats;
  std::vector<Oid> Types;
};
}  // namespace

// A statement lives in two places: the translated text with its binds and defines here, and a
// named prepared statement on the server. OCIStmtPrepare changes only the first; EnsurePrepared
// brings the second in line at the next execution that needs it. Queries that are run, not
// described, go through RunQuery and do without the server-side copy.
struct OCIStmt : OCIHandleHeader {
  OCIStmt() : OCIHandleHeader(OCI_HTYPE_STMT), Id(++Serial) {}
  uint64_t Id;
  bool HasText = false;
  TranslatedStatement Sql;
  // EnsurePrepared raises it for every attempt on the server, a failed one included, so that no
  // name is used twice. OCIStmtPrepare leaves it alone.
  unsigned Version = 0;  // counts the prepares of this handle
  std::map<ub4, std::unique_ptr<OCIBind>> Binds;
  std::map<ub4, std::unique_ptr<OCIDefine>> Defines;
  // The server-side statement: its name, the connection it lives on and the
  // parameter types it was prepared with.
  std::string PreparedName;
  // The ConnectionId of the session that holds PreparedName, or 0 when there is none to use.
  uint64_t PreparedOn = 0;
  // Kept because the server fixes the parameter types when it prepares. If position 1 changes from
  // SQLT_INT to SQLT_STR, its type goes from 23 to 0 and the statement has to be prepared again.
  std::vector<Oid> PreparedTypes;
  // Server-side statements of earlier texts, to be deallocated on their connection.
  std::vector<std::pair<uint64_t, std::string>> Stale;
  Parameters Scratch;
};

// The root of a handle tree. Owned lists the handles made by OCIHandleAlloc, but neither the
// environment itself nor bind and define records, which belong to their statement.
struct OCIEnv : OCIHandleHeader {
  OCIEnv() : OCIHandleHeader(OCI_HTYPE_ENV) {}
  std::vector<OCIHandleHeader*> Owned;
};

namespace {

// Turns a caller's pointer into a typed handle, or gives nullptr for NULL, a wrong mark or a wrong
// type. The mark is read through the pointer, so the pointer must lead to readable memory. The
// const_cast lets OCIHandleAlloc pass its const parent and still add to that environment.
template <class T>
T* As(const void* handle, ub4 type) {
  auto* h = static_cast<OCIHandleHeader*>(const_cast<void*>(handle));
  if (h == nullptr || h->Mark != kHandleMark || h->Type != type) return nullptr;
  return static_cast<T*>(h);
}

// Picks the real type from the header, because deleting through the header pointer would skip the
// members' destructors. A new handle type needs a case here as well as in OCIHandleAlloc and in
// the list of types OCIHandleFree accepts.
void Delete(OCIHandleHeader* h) {
  switch (h->Type) {
    case OCI_HTYPE_ERROR: delete static_cast<OCIError*>(h); break;
    case OCI_HTYPE_SVCCTX: delete static_cast<OCISvcCtx*>(h); break;
    case OCI_HTYPE_STMT: delete static_cast<OCIStmt*>(h); break;
    case OCI_HTYPE_SERVER: delete static_cast<OCIServer*>(h); break;
    case OCI_HTYPE_SESSION: delete static_cast<OCISession*>(h); break;
    default: break;
  }
}

// Takes a server or session off every service context of its environment.
void Unlink(OCIHandleHeader* h) {
  for (OCIHandleHeader* other : h->Environment->Owned) {
    if (other->Type != OCI_HTYPE_SVCCTX) continue;
    auto* service = static_cast<OCISvcCtx*>(other);
    if (service->Server == h) service->Server = nullptr;
    if (service->Session == h) service->Session = nullptr;
  }
}

void Clear(OCIError* e) {
  e->Present = false;
  e->Code = 0;
  e->SqlState[0] = '\0';
  e->Text.clear();
}

// Records a failure and returns OCI_ERROR, so callers can write "return Fail(...)". The SQLSTATE
// is copied, which lets callers pass a pointer into a PGresult that is cleared soon after.
sword Fail(OCIError* e, sb4 code, std::string text, const char* sqlState = "") {
  e->Present = true;
  e->Code = code;
  snprintf(e->SqlState, sizeof e->SqlState, "%s", sqlState);
  e->Text = std::move(text);
  return OCI_ERROR;
}

// Replaces every appearance of a secret in text (a server never repeats the
// password, but nothing the layer hands out may carry it).
void Scrub(std::string& text, const std::string& secret) {
  if (secret.size() < 1) return;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
    text.replace(at, secret.size(), "***");
}

// A broken connection wins over whatever SQLSTATE came with it, so that the caller learns it has
// to connect again. Otherwise the state decides: "42P01" gives 942, "08006" matches the class "08"
// and gives 3113, and an unlisted or missing state gives 20000.
sb4 CodeOf(const char* state, bool connectionBad) {
  if (connectionBad) return OCI_CODE_CONNECTION_LOST;
  std::string s = state ? state : "";
  if (s == "42703") return OCI_CODE_INVALID_IDENTIFIER;
  if (s == "42P01") return OCI_CODE_NO_TABLE;
  if (s == "42P07") return OCI_CODE_NAME_IN_USE;
  if (s == "28P01" || s == "28000") return OCI_CODE_LOGIN_DENIED;
  if (s.compare(0, 2, "08") == 0 || s == "57P01" || s == "57P02" || s == "57P03")
    return OCI_CODE_CONNECTION_LOST;
  return OCI_CODE_SERVER_ERROR;
}

// The failure of a statement: the server's primary message and SQLSTATE,
// else libpq's first line.
sword FailFromResult(OCIError* e, OCISession* s, const OCIServer* server, const PGresult* r) {
  PGconn* c = s->Connection;
  bool bad = PQstatus(c) != CONNECTION_OK;
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string text;
  if (primary != nullptr) {
    text = primary;
    if (state != nullptr) text += std::string(" (SQLSTATE ") + state + ")";
  } else {
    text = PQerrorMessage(c);
    text = text.substr(0, text.find('\n'));
    if (text.empty()) text = bad ? "the connection to the server is lost" : "the server refused the statement";
  }
  Scrub(text, s->Password);
  if (server) Scrub(text, server->Connect);
  return Fail(e, CodeOf(state, bad), std::move(text), state ? state : "");
}

// libpq calls this while a command is running, with the session that OCISessionBegin registered.
// It only leaves a note in the session; OCIStmtExecute turns that into OCI_SUCCESS_WITH_INFO once
// the statement has succeeded.
void OnNotice(void* arg, const PGresult* r) {
  auto* s = static_cast<OCISession*>(arg);
  // The severity in its untranslated form, since the ordinary field follows the server's message
  // language and would not match "WARNING" everywhere. Notices of a lower level are dropped.
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr || strcmp(severity, "WARNING") != 0) return;
  s->Warned = true;
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  s->Warning = primary ? primary : "warning";
  if (state) s->Warning += std::string(" (SQLSTATE ") + state + ")";
}

// The reason of a failed connection, without host, port or socket path
// (parts of the connect string): the server's FATAL text when it sent one.
sword FailConnect(OCIError* e, PGconn* c, const OCISession* s, const OCIServer* server) {
  std::string message = c ? PQerrorMessage(c) : "";
  std::string text;
  sb4 code = OCI_CODE_CONNECTION_LOST;
  size_t fatal = message.find("FATAL:");
  // The server's own words follow "FATAL:", which is 6 characters long. From 'FATAL:  password
  // authentication failed for user "x"' the text becomes 'password authentication failed for user
  // "x"' and the code 1017, while 'database "x" does not exist' matches none of the login phrases
  // and gives 20000.
  if (fatal != std::string::npos) {
    text = message.substr(fatal + 6);
    text.erase(0, text.find_first_not_of(' '));
    text = text.substr(0, text.find('\n'));
    bool login = text.find("authentication failed") != std::string::npos ||
                 text.find("pg_hba.conf") != std::string::npos ||
                 (text.compare(0, 6, "role \"") == 0 && text.find("does not exist") != std::string::npos);
    code = login ? OCI_CODE_LOGIN_DENIED : OCI_CODE_SERVER_ERROR;
  } else if (c != nullptr && PQconnectionNeedsPassword(c)) {
    text = "the server asks for a password and none was given";
    code = OCI_CODE_LOGIN_DENIED;
  } else {
    // Here the server sent no FATAL text. libpq names host and port before "failed: ", so only
    // what follows its last appearance is kept: 'connection to server at "h", port 5432 failed:
    // Connection refused' becomes "could not connect to the server: Connection refused". Without
    // that phrase the general sentence stands alone.
    std::string first = message.substr(0, message.find('\n'));
    size_t reason = first.rfind("failed: ");
    text = "could not connect to the server";
    if (reason != std::string::npos) text += ": " + first.substr(reason + 8);
  }
  Scrub(text, s->Password);
  Scrub(text, server->Connect);
  return Fail(e, code, std::move(text));
}

bool HasNul(const void* value, size_t size) { return size != 0 && memchr(value, 0, size) != nullptr; }

// A describe takes the positions without a bind as of unknown type.
sword Gather(OCIStmt* st, OCIError* e, Parameters* p, bool describe) {
  size_t n = st->Sql.Names.size();
  // Sized before the loop, because the loop stores c_str() pointers into these strings and a later
  // reallocation would leave them dangling.
  p->Texts.resize(n);
  // Every entry starts as a null pointer, which libpq sends as NULL. The null cases below
  // therefore just leave their entry alone.
  p->Values.assign(n, nullptr);
  p->Lengths.assign(n, 0);
  p->Formats.assign(n, 0);
  p->Types.assign(n, 0);
  static const char kEmpty[1] = "";
  for (size_t i = 0; i < n; ++i) {
    auto found = st->Binds.find(ub4(i + 1));
    if (found == st->Binds.end() && describe) continue;
    if (found == st->Binds.end())
      return Fail(e, OCI_CODE_NOT_BOUND, "placeholder " + std::to_string(i + 1) + " (:" + st->Sql.Names[i] +
                                             ") is not bound");
    const OCIBind& b = *found->second;
    bool null = b.Indicator != nullptr && *b.Indicator == -1;
    switch (b.DataType) {
      case SQLT_INT: {
        // The type is set even for NULL. Otherwise a switch between NULL and a number would change
        // the type list and make EnsurePrepared prepare the statement again.
        p->Types[i] = kInt4Oid;
        if (null) break;
        int32_t v;
        // Copied by bytes because the caller's address need not be aligned for a 32-bit integer.
        memcpy(&v, b.Value, sizeof v);
        p->Texts[i] = std::to_string(v);
        p->Values[i] = p->Texts[i].c_str();
        break;
      }
      case SQLT_STR: {
        // The type stays 0, which leaves it to the server to infer it from the place of the
        // placeholder. No length is set, as libpq takes text parameters up to their NUL; that is
        // why the NUL is looked for first.
        if (null) break;
        if (memchr(b.Value, 0, size_t(b.Width)) == nullptr)
          return Fail(e, OCI_CODE_BAD_ARGUMENT,
                      "the text bound at position " + std::to_string(i + 1) + " has no NUL within its width");
        p->Values[i] = static_cast<const char*>(b.Value);
        break;
      }
      case SQLT_BIN: {
        p->Types[i] = kByteaOid;
        // Format 1 sends the bytes as they are, NULs included, and makes libpq use the entry in
        // Lengths.
        p->Formats[i] = 1;
        if (null) break;
        // An empty value needs a pointer that is not null, or libpq would send NULL. With width 0
        // the caller may have bound no address at all, so a static one stands in.
        p->Values[i] = b.Width == 0 ? kEmpty : static_cast<const char*>(b.Value);
        p->Lengths[i] = b.Width;
        break;
      }
    }
  }
  return OCI_SUCCESS;
}

PGresult* Run(PGconn* c, const char* sql) { return PQexec(c, sql); }

// PQresultStatus reports a fatal error for a null result, so the status may be asked before the
// null test.
bool Ok(const PGresult* r) {
  ExecStatusType s = PQresultStatus(r);
  return r != nullptr && (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK);
}

// Owns one PGresult and clears it at the end of the scope. Copying is ruled out because two owners
// would clear it twice. Pointers from PQgetvalue and PQresultErrorField die with it.
struct Result {
  PGresult* r;
  explicit Result(PGresult* result) : r(result) {}
  ~Result() { PQclear(r); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
};

// Makes sure the statement is prepared on the session's connection with these
// parameter types.
sword EnsurePrepared(OCIStmt* st, OCISession* s, const OCIServer* server, OCIError* e, const Parameters& p) {
  PGconn* c = s->Connection;
  for (auto it = st->Stale.begin(); it != st->Stale.end();) {
    if (it->first == s->ConnectionId) PQclear(Run(c, ("DEALLOCATE " + it->second).c_str()));
    it = st->Stale.erase(it);
  }
  if (st->PreparedOn == s->ConnectionId && st->PreparedTypes == p.Types) return OCI_SUCCESS;
  if (st->PreparedOn == s->ConnectionId) PQclear(Run(c, ("DEALLOCATE " + st->PreparedName).c_str()));
  // Reset before the attempt: if PQprepare fails, the next execution tries again instead of
  // running a name the server no longer has.
  st->PreparedOn = 0;
  // Statement 5 at its second attempt becomes "taudit_5_2". Lowercase letters, digits and
  // underscores need no quoting in the DEALLOCATE commands.
  std::string name = "taudit_" + std::to_string(st->Id) + "_" + std::to_string(++st->Version);
  Result r(PQprepare(c, name.c_str(), st->Sql.Text.c_str(), int(p.Types.size()), p.Types.data()));
  if (!Ok(r.r)) return FailFromResult(e, s, server, r.r);
  st->PreparedName = name;
  st->PreparedOn = s->ConnectionId;
  st->PreparedTypes = p.Types;
  return OCI_SUCCESS;
}

// Copies one fetched value into its define.
sword Store(OCIError* e, OCIDefine& d, const PGresult* r, int row, int column) {
  sb2* indicator = d.Indicator ? d.Indicator + row : nullptr;
  // With a width of 32, row 2 starts at byte 64. The product is taken in size_t so that it does
  // not overflow an int.
  char* out = static_cast<char*>(d.Value) + size_t(row) * size_t(d.Width);
  if (PQgetisnull(r, row, column)) {
    if (indicator) *indicator = -1;
    return OCI_SUCCESS;
  }
  if (indicator) *indicator = 0;
  const char* v = PQgetvalue(r, row, column);
  size_t length = size_t(PQgetlength(r, row, column));
  switch (d.DataType) {
    case SQLT_INT: {
      char* end = nullptr;
      long long n = strtoll(v, &end, 10);
      // The test of *end refuses values such as "12.5", where parsing stops early. A number too
      // large for long long is clamped by strtoll to its limit and so fails the range test as
      // well.
      if (end == v || *end != '\0' || n < INT32_MIN || n > INT32_MAX)
        return Fail(e, OCI_CODE_BAD_ARGUMENT, "a fetched value is not a 32-bit integer");
      int32_t x = int32_t(n);
      memcpy(out, &x, sizeof x);
      return OCI_SUCCESS;
    }
    case SQLT_STR: {
      // OCIDefineByPos refuses a text width below 1, so the subtraction cannot wrap. With width 4,
      // "abcdef" is stored as "abc" and a NUL.
      size_t n = std::min(length, size_t(d.Width) - 1);
      memcpy(out, v, n);
      out[n] = '\0';
      return OCI_SUCCESS;
    }
    default: {
      size_t decoded = 0;
      unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(v), &decoded);
      if (bytes == nullptr) return Fail(e, OCI_CODE_NO_MEMORY, "out of memory");
      memcpy(out, bytes, std::min(decoded, size_t(d.Width)));
      PQfreemem(bytes);
      return OCI_SUCCESS;
    }
  }
}

// A query through a cursor in a transaction of its own: at most `rows` rows
// are sent.
sword RunQuery(OCIStmt* st, OCISession* s, const OCIServer* server, OCIError* e, const Parameters& p, ub4 rows) {
  PGconn* c = s->Connection;
  // Every failure below leaves through this, so the session is not left inside a transaction. The
  // argument is evaluated first: FailFromResult has read the server's message before ROLLBACK
  // replaces it. A broken connection is left alone, since no command can reach it.
  auto finish = [&](sword result) {
    if (PQstatus(c) == CONNECTION_OK && PQtransactionStatus(c) != PQTRANS_IDLE) PQclear(Run(c, "ROLLBACK"));
    return result;
  };
  {
    Result begin(Run(c, "BEGIN"));
    if (!Ok(begin.r)) return finish(FailFromResult(e, s, server, begin.r));
  }
  {
    std::string declare = std::string("DECLARE ") + kCursor + " NO SCROLL CURSOR FOR " + st->Sql.Text;
    // DECLARE takes the parameters directly, with the same arrays that a prepared statement would
    // get. It returns no rows; those come with FETCH.
    Result r(PQexecParams(c, declare.c_str(), int(p.Values.size()), p.Types.data(), p.Values.data(),
                          p.Lengths.data(), p.Formats.data(), 0));
    if (!Ok(r.r)) return finish(FailFromResult(e, s, server, r.r));
  }
  sword result = OCI_SUCCESS;
  if (rows > 0) {
    std::string fetch = "FETCH FORWARD " + std::to_string(rows) + " FROM " + kCursor;
    Result r(Run(c, fetch.c_str()));
    if (!Ok(r.r)) return finish(FailFromResult(e, s, server, r.r));
    int count = PQntuples(r.r);
    if (count == 0) result = OCI_NO_DATA;
    // Columns without a define are skipped, while a define past the last column fails the call
    // even when no row came back. Filling goes column by column, so after a failure some buffers
    // may already hold new values.
    for (auto& [position, define] : st->Defines) {
      if (int(position) > PQnfields(r.r))
        return finish(Fail(e, OCI_CODE_BAD_ARGUMENT, "define position " + std::to_string(position) +
                                                          " is beyond the query's columns"));
      for (int row = 0; row < count; ++row)
        if (Store(e, *define, r.r, row, int(position) - 1) != OCI_SUCCESS) return finish(OCI_ERROR);
    }
  }
  // Also ends the cursor. Its outcome is checked because the query may have called functions that
  // write, and their work counts only once the commit succeeds.
  Result commit(Run(c, "COMMIT"));
  if (!Ok(commit.r)) return finish(FailFromResult(e, s, server, commit.r));
  return result;
}

template <class Body>
sword Guarded(OCIError* e, Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return e ? Fail(e, OCI_CODE_NO_MEMORY, "out of memory") : OCI_ERROR;
  }
}

}  // namespace

extern "C" {

sword OCIInitialize(ub4, void*, void* (*)(void*, size_t), void* (*)(void*, void*, size_t),
                    void (*)(void*, void*)) {
  return OCI_SUCCESS;
}

sword OCIEnvInit(OCIEnv** environment, ub4, size_t extraBytes, void** userMemory) {
  if (environment == nullptr || extraBytes != 0 || userMemory != nullptr) return OCI_ERROR;
  *environment = new (std::nothrow) OCIEnv();
  if (*environment == nullptr) return OCI_ERROR;
  (*environment)->Environment = *environment;
  return OCI_SUCCESS;
}

sword OCIHandleAlloc(const void* parent, void** handle, ub4 type, size_t extraBytes, void** userMemory) {
  OCIEnv* env = As<OCIEnv>(parent, OCI_HTYPE_ENV);
  if (env == nullptr || handle == nullptr) return OCI_INVALID_HANDLE;
  if (extraBytes != 0 || userMemory != nullptr) return OCI_ERROR;
  try {
    OCIHandleHeader* h = nullptr;
    switch (type) {
      case OCI_HTYPE_ERROR: h = new OCIError(); break;
      case OCI_HTYPE_SVCCTX: h = new OCISvcCtx(); break;
      case OCI_HTYPE_STMT: h = new OCIStmt(); break;
      case OCI_HTYPE_SERVER: h = new OCIServer(); break;
      case OCI_HTYPE_SESSION: h = new OCISession(); break;
      default: return OCI_INVALID_HANDLE;
    }
    h->Environment = env;
    // Until it is on the list the handle has no owner, so it is deleted when the list cannot grow.
    // The caller's pointer is written only after that step, and so never refers to a handle the
    // environment does not know.
    try {
      env->Owned.push_back(h);
    } catch (const std::bad_alloc&) {
      Delete(h);
      throw;
    }
    *handle = h;
    return OCI_SUCCESS;
  } catch (const std::bad_alloc&) {
    return OCI_ERROR;
  }
}

sword OCIHandleFree(void* handle, ub4 type) {
  auto* h = static_cast<OCIHandleHeader*>(handle);
  if (h == nullptr || h->Mark != kHandleMark || h->Type != type) return OCI_INVALID_HANDLE;
  if (type == OCI_HTYPE_ENV) {
    auto* env = static_cast<OCIEnv*>(h);
    // Statements and service contexts first: they point at the others.
    std::stable_partition(env->Owned.begin(), env->Owned.end(), [](OCIHandleHeader* o) {
      return o->Type == OCI_HTYPE_STMT || o->Type == OCI_HTYPE_SVCCTX;
    });
    for (OCIHandleHeader* o : env->Owned) Delete(o);
    delete env;
    return OCI_SUCCESS;
  }
  // Binds and defines are turned away here because their statement owns and deletes them.
  if (type != OCI_HTYPE_ERROR && type != OCI_HTYPE_SVCCTX && type != OCI_HTYPE_STMT &&
      type != OCI_HTYPE_SERVER && type != OCI_HTYPE_SESSION)
    return OCI_INVALID_HANDLE;
  // Read before Delete, which destroys the header. Unlink likewise has to come first, or service
  // contexts would keep a pointer to freed memory.
  OCIEnv* env = h->Environment;
  if (type == OCI_HTYPE_SERVER || type == OCI_HTYPE_SESSION) Unlink(h);
  env->Owned.erase(std::remove(env->Owned.begin(), env->Owned.end(), h), env->Owned.end());
  Delete(h);
  return OCI_SUCCESS;
}

sword OCIServerAttach(OCIServer* server, OCIError* error, const text* connect, sb4 length, ub4) {
  OCIServer* sv = As<OCIServer>(server, OCI_HTYPE_SERVER);
  OCIError* e = As<OCIError>(error, OCI_HTYPE_ERROR);
  if (sv == nullptr || e == nullptr) return OCI_INVALID_HANDLE;
  Clear(e);
  return Guarded(e, [&]() -> sword {
    if (length < 0 || (length > 0 && connect == nullptr))
      return Fail(e, OCI_CODE_BAD_CONNECT_STRING, "the connect string is missing");
    std::string c(reinterpret_cast<const char*>(connect), size_t(length));
    if (HasNul(c.data(), c.size())) {
      Wipe(c);
      return Fail(e, OCI_CODE_BAD_CONNECT_STRING, "the connect string holds a NUL");
    }
    // Follows libpq's own rule for a database name that is really a connection string: it contains
    // "=" or starts with one of the two URI prefixes. A plain word such as "audit" is not parsed.
    bool isConnectionString = c.find('=') != std::string::npos || c.compare(0, 13, "postgresql://") == 0 ||
                              c.compare(0, 11, "postgres://") == 0;
    if (isConnectionString) {
      char* message = nullptr;
      PQconninfoOption* options = PQconninfoParse(c.c_str(), &message);
      // The parser's message quotes the string: it is not passed on.
      PQfreemem(message);
      if (options == nullptr) {
        Wipe(c);
        return Fail(e, OCI_CODE_BAD_CONNECT_STRING, "the connect string is not a valid connection string");
      }
      PQconninfoFree(options);
    }
    // Reached only when all checks have passed, so a refused string leaves the earlier one in
    // force.
    Wipe(sv->Connect);
    sv->Connect = std::move(c);
    sv->Attached = true;
    return OCI_SUCCESS;
  });
}

sword OCIServerDetach(OCIServer* server, OCIError* error, ub4) {
  OCIServer* sv = As<OCIServer>(server, OCI_HTYPE_SERVER);
  OCIError* e = As<OCIError>(error, OCI_HTYPE_ERROR);
  if (sv == nullptr || e == nullptr) return OCI_INVALID_HANDLE;
  Clear(e);
  Wipe(sv->Connect);
  sv->Attached = false;
  return OCI_SUCCESS;
}

sword OCIAttrSet(void* handle, ub4 type, void* value, ub4 size, ub4 attribute, OCIError* error) {
  OCIError* e = As<OCIError>(error, OCI_HTYPE_ERROR);
  if (e == nullptr) return OCI_INVALID_HANDLE;
  Clear(e);
  return Guarded(e, [&]() -> sword {
    if (type == OCI_HTYPE_SVCCTX) {
      OCISvcCtx* sc = As<OCISvcCtx>(handle, OCI_HTYPE_SVCCTX);
      if (sc == nullptr) return OCI_INVALID_HANDLE;
      if (attribute == OCI_ATTR_SERVER) {
        OCIServer* sv = As<OCIServer>(value, OCI_HTYPE_SERVER);
        // The environment must match because Unlink searches only the handle's own environment. A
        // context in another tree would keep its pointer after the server was freed.
        if (sv == nullptr || sv->Environment != sc->Environment)
          return Fail(e, OCI_CODE_BAD_ARGUMENT, "the value is not a server handle of this environment");
        sc->Server = sv;
        return OCI_SUCCESS;
      }
      if (attribute == OCI_ATTR_SESSION) {
        OCISession* ss = As<OCISession>(value, OCI_HTYPE_SESSION);
        if (ss == nullptr || ss->Environment != sc->Environment)
          return Fail(e, OCI_CODE_BAD_ARGUMENT, "the value is not a session handle of this environment");
        sc->Session = ss;
        return OCI_SUCCESS;
      }
    } else if (type == OCI_HTYPE_SESSION) {
      OCISession* ss = As<OCISession>(handle, OCI_HTYPE_SESSION);
      if (ss == nullptr) return OCI_INVALID_HANDLE;
      if (attribute == OCI_ATTR_USERNAME || attribute == OCI_ATTR_PASSWORD) {
        if (size > 0 && value == nullptr) return Fail(e, OCI_CODE_BAD_ARGUMENT, "the text is missing");
        // The text is later handed to libpq as a C string, which would end at the first NUL and
        // use a shortened name or password.
        if (HasNul(value, size)) return Fail(e, OCI_CODE_BAD_ARGUMENT, "the text holds a NUL");
        std::string& field = attribute == OCI_ATTR_USERNAME ? ss->User : ss->Password;
        // The old text is overwritten before the new one is stored. An open connection is not
        // affected; the new value is used by the next OCISessionBegin.
        Wipe(field);
        field.assign(static_cast<const char*>(value), size);
        return OCI_SUCCESS;
      }
    } else {
      return OCI_INVALID_HANDLE;
    }
    return Fail(e, OCI_CODE_BAD_ARGUMENT, "attribute " + std::to_string(attribute) + " is not supported");
  });
}

// Opens the connection on the session handle but does not put that session on the service context.
// OCIStmtExecute looks only at the context, so the caller also has to set OCI_ATTR_SESSION with
// OCIAttrSet.
sword OCISessionBegin(OCISvcCtx* service, OCIError* error, OCISession* session, ub4 credentials, ub4) {
  OCISvcCtx* sc = As<OCISvcCtx>(service, OCI_HTYPE_SVCCTX);
  OCIError* e = As<OCIError>(error, OCI_HTYPE_ERROR);
  OCISession* ss = As<OCISession>(session, OCI_HTYPE_SESSION);
  if (sc == nullptr || e == nullptr || ss == nullptr) return OCI_INVALID_HANDLE;
  Clear(e);
  return Guarded(e, [&]() -> sword {
    if (credentials != OCI_CRED_RDBMS)
      return Fail(e, OCI_CODE_BAD_ARGUMENT, "only user and password credentials are supported");
    OCIServer* sv = sc->Server;
    if (sv == nullptr || !sv->Attached)
      return Fail(e, OCI_CODE_NOT_CONNECTED, "the service context has no attached server");
    // Any earlier connection is closed first, so after a failed attempt the session is closed, not
    // still on its old connection.
    ss->Close();
    // Later entries win: the connect string may set the time-out and the
    // application name, never the user, password or encoding.
    std::vector<const char*> keys = {"connect_timeout", "application_name", "dbname"};
    std::vector<const char*> values = {"10", "tessald chvora", sv->Connect.c_str()};
    if (!ss->User.empty()) keys.push_back("user"), values.push_back(ss->User.c_str());
    if (!ss->Password.empty()) keys.push_back("password"), values.push_back(ss->Password.c_str());
    keys.push_back("client_encoding"), values.push_back("UTF8");
    keys.push_back(nullptr), values.push_back(nullptr);
    // The last argument makes libpq expand the dbname entry as a connection string in its place in
    // the list. A connect string with "connect_timeout=3" therefore replaces the 10 before it,
    // while a user given after it replaces the string's own.
    PGconn* c = PQconnectdbParams(keys.data(), values.data(), 1);
    if (c == nullptr) return Fail(e, OCI_CODE_NO_MEMORY, "out of memory");
    if (PQstatus(c) != CONNECTION_OK) {
      sword result = FailConnect(e, c, ss, sv);
      // libpq hands back an object even for a failed connection, and it has to be released.
      // FailConnect runs first because it reads the message from it.
      PQfinish(c);
      return result;
    }
    const char* encoding = PQparameterStatus(c, "server_encoding");
    std::string enc = encoding ? encoding : "";
    if (enc != "UTF8" && enc != "SQL_ASCII") {
      PQfinish(c);
      return Fail(e, OCI_CODE_BAD_ENCODING,
                  "the database encoding " + enc + " cannot hold every text (UTF8 or SQL_ASCII needed)");
    }
    // Stored only after every check, so the session never shows a connection that was refused. The
    // new id makes each statement prepare again when it next needs its server-side copy.
    ss->Connection = c;
    ss->ConnectionId = ++Serial;
    // Replaces libpq's default receiver, which prints to stderr. The session pointer stays good
    // for as long as it can be used, because the session closes the connection before it goes
    // away.
    PQsetNoticeReceiver(c, OnNotice, ss);
    return OCI_SUCCESS;
  });
}

sword OCISessionEnd(OCISvcCtx* service, OCIError* error, OCISession* session, ub4) {
  OCISvcCtx* sc = As<OCISvcCtx>(service, OCI_HTYPE_SVCCTX);
  OCIError* e = As<OCIError>(error, OCI_HTYPE_ERROR);
  // Without a session argument the one on the service context is ended. The handle stays on the
  // context with its user name and password, so OCISessionBegin can open it again; until then
  // executions give OCI_CODE_NOT_CONNECTED.
  OCISession* ss = session ? As<OCISession>(session, OCI_HTYPE_SESSION) : sc ? sc->Session : nullptr;
  if (sc == nullptr || e == nullptr || ss == nullptr) return OCI_INVALID_HANDLE;
  Clear(e);
  ss->Close();
  return OCI_SUCCESS;
}

sword OCIStmtPrepare(OCIStmt* statement, OCIError* error, const text* sql, ub4 length, ub4 language, ub4) {
  OCIStmt* st = As<OCIStmt>(statement, OCI_HTYPE_STMT);
  OCIError* e = As<OCIError>(error, OCI_HTYPE_ERROR);
  if (st == nullptr || e == nullptr) return OCI_INVALID_HANDLE;
  Clear(e);
  return Guarded(e, [&]() -> sword {
    if (language != OCI_NTV_SYNTAX) return Fail(e, OCI_CODE_BAD_ARGUMENT, "only native syntax is supported");
    if (sql == nullptr || length == 0) return Fail(e, OCI_CODE_BAD_ARGUMENT, "the statement is empty");
    std::string_view text(reinterpret_cast<const char*>(sql), length);
    if (HasNul(text.data(), text.size())) return Fail(e, OCI_CODE_BAD_ARGUMENT, "the statement holds a NUL");
    // Translated into a local first, so that running out of memory here leaves the previous
    // statement usable.
    TranslatedStatement translated = TranslateStatement(text);
    // The old server-side statement cannot be dropped now, because this call has no session to
    // send a command on. Its name is kept for EnsurePrepared to deallocate.
    if (st->PreparedOn != 0) st->Stale.emplace_back(st->PreparedOn, st->PreparedName);
    st->PreparedOn = 0;
    st->PreparedTypes.clear();
    st->Sql = std::move(translated);
    st->HasText = true;
    // Destroys the records, so pointers that OCIBindByPos and OCIDefineByPos gave out for the
    // earlier text are invalid from here on.
    st->Binds.clear();
    st->Defines.clear();
    return OCI_SUCCESS;
  });
}

sword OCIBindByPos(OCIStmt* statement, OCIBind** bind, OCIError* error, ub4 position, void* value, sb4 width,
                   ub2 type, void* indicator, ub2* lengths, ub2* codes, ub4 maxElements, ub4* currentElements,
                   ub4) {
  OCIStmt* st = As<OCIStmt>(statement, OCI_HTYPE_STMT);
  OCIError* e = As<OCIError>(error, OCI_HTYPE_ERROR);
  if (st == nullptr || e == nullptr || bind == nullptr) return OCI_INVALID_HANDLE;
  Clear(e);
  return Guarded(e, [&]() -> sword {
    if (lengths || codes || maxElements || currentElements)
      return Fail(e, OCI_CODE_BAD_ARGUMENT, "length and return-code arrays are not supported");
    if (position == 0 || position > 65535) return Fail(e, OCI_CODE_BAD_ARGUMENT, "bad bind position");
    bool ok = (type == SQLT_INT && width == 4) || (type == SQLT_STR && width >= 1) ||
              (type == SQLT_BIN && width >= 0);
    if (!ok) return Fail(e, OCI_CODE_BAD_ARGUMENT, "unsupported type or width at bind position " +
                                                     std::to_string(position));
    if (value == nullptr && width > 0 && !(indicator && *static_cast<sb2*>(indicator) == -1))
      return Fail(e, OCI_CODE_BAD_ARGUMENT, "no value at bind position " + std::to_string(position));
    // An existing record is filled again rather than replaced, so the pointer the caller got for
    // this position stays valid across repeated binds. The position is not compared with the
    // statement's placeholders here; Gather reports a missing one at execution.
    std::unique_ptr<OCIBind>& b = st->Binds[position];
    if (!b) b = std::make_unique<OCIBind>();
    b->Environment = st->Environment;
    b->Value = value;
    b->Width = width;
    b->DataType = type;
    b->Indicator = static_cast<sb2*>(indicator);
    *bind = b.get();
    return OCI_SUCCESS;
  });
}

sword OCIDefineByPos(OCIStmt* statement, OCIDefine** define, OCIError* error, ub4 position, void* value,
                     sb4 width, ub2 type, void* indicator, ub2* lengths, ub2* codes, ub4) {
  OCIStmt* st = As<OCIStmt>(statement, OCI_HTYPE_STMT);
  OCIError* e = As<OCIError>(error, OCI_HTYPE_ERROR);
  if (st == nullptr || e == nullptr || define == nullptr) return OCI_INVALID_HANDLE;
  Clear(e);
  return Guarded(e, [&]() -> sword {
    if (lengths || codes) return Fail(e, OCI_CODE_BAD_ARGUMENT, "length and return-code arrays are not supported");
    if (position == 0 || position > 1664) return Fail(e, OCI_CODE_BAD_ARGUMENT, "bad define position");
    bool ok = (type == SQLT_INT && width == 4) || (type == SQLT_STR && width >= 1) ||
              (type == SQLT_BIN && width >= 0);
    if (!ok || value == nullptr)
      return Fail(e, OCI_CODE_BAD_ARGUMENT, "unsupported output at define position " + std::to_string(position));
    // Works as in OCIBindByPos: a repeated define reuses its record. How many rows the buffer must
    // hold is not known until OCIStmtExecute is given iters.
    std::unique_ptr<OCIDefine>& d = st->Defines[position];
    if (!d) d = std::make_unique<OCIDefine>();
    d->Environment = st->Environment;
    d->Value = value;
    d->Width = width;
    d->DataType = type;
    d->Indicator = static_cast<sb2*>(indicator);
    *define = d.get();
    return OCI_SUCCESS;
  });
}

sword OCIStmtExecute(OCISvcCtx* service, OCIStmt* statement, OCIError* error, ub4 iters, ub4 rowOffset,
                     const void* snapshotIn, void* snapshotOut, ub4 mode) {
  OCISvcCtx* sc = As<OCISvcCtx>(service, OCI_HTYPE_SVCCTX);
  OCIStmt* st = As<OCIStmt>(statement, OCI_HTYPE_STMT);
  OCIError* e = As<OCIError>(error, OCI_HTYPE_ERROR);
  if (sc == nullptr || st == nullptr || e == nullptr) return OCI_INVALID_HANDLE;
  Clear(e);
  return Guarded(e, [&]() -> sword {
    if (!st->HasText) return Fail(e, OCI_CODE_BAD_ARGUMENT, "no statement has been prepared");
    if (rowOffset != 0 || snapshotIn || snapshotOut)
      return Fail(e, OCI_CODE_BAD_ARGUMENT, "row offsets and snapshots are not supported");
    // Any other mode bit is refused rather than ignored. OCI_COMMIT_ON_SUCCESS is accepted for
    // queries and DDL too, where it changes nothing.
    if ((mode & ~ub4(OCI_COMMIT_ON_SUCCESS | OCI_DESCRIBE_ONLY)) != 0)
      return Fail(e, OCI_CODE_BAD_ARGUMENT, "unsupported execution mode");
    OCISession* s = sc->Session;
    if (s == nullptr || s->Connection == nullptr)
      return Fail(e, OCI_CODE_NOT_CONNECTED, "not connected to the server");
    if (PQstatus(s->Connection) != CONNECTION_OK)
      return Fail(e, OCI_CODE_CONNECTION_LOST, "the connection to the server is lost");
    const OCIServer* server = sc->Server;
    // Cleared for each run, so that a warning from an earlier statement or from one that failed is
    // not reported for this one.
    s->Warned = false;
    s->Warning.clear();
    bool describe = (mode & OCI_DESCRIBE_ONLY) != 0;
    StatementKind kind = st->Sql.Kind;
    // Outside an explicit transaction PostgreSQL commits each statement as it finishes, and the
    // layer has no later commit to offer. A caller who counts on one is told before anything is
    // sent.
    if (!describe && kind == StatementKind::Change && (mode & OCI_COMMIT_ON_SUCCESS) == 0)
      return Fail(e, OCI_CODE_NO_COMMIT,
                  "changes are committed with each statement: OCI_COMMIT_ON_SUCCESS is needed");
    if (!describe && kind != StatementKind::Query && iters != 1)
      return Fail(e, OCI_CODE_BAD_ARGUMENT, "statements other than queries run with one iteration");
    Parameters& p = st->Scratch;
    if (Gather(st, e, &p, describe) != OCI_SUCCESS) return OCI_ERROR;
    sword result;
    if (describe) {
      result = EnsurePrepared(st, s, server, e, p);
    } else if (kind == StatementKind::Query) {
      result = RunQuery(st, s, server, e, p, iters);
    } else {
      result = EnsurePrepared(st, s, server, e, p);
      if (result == OCI_SUCCESS) {
        // Sent without a BEGIN, so the server commits on success and undoes the statement on
        // failure by itself. The arrays in p still point at the caller's bound memory, which is
        // read during this call.
        Result r(PQexecPrepared(s->Connection, st->PreparedName.c_str(), int(p.Values.size()), p.Values.data(),
                                p.Lengths.data(), p.Formats.data(), 0));
        if (!Ok(r.r)) result = FailFromResult(e, s, server, r.r);
      }
    }
    // A warning only changes plain success: OCI_NO_DATA and OCI_ERROR are returned as they are.
    // The SQLSTATE field stays empty; the warning's state is part of its text.
    if (result == OCI_SUCCESS && s->Warned) {
      e->Present = true;
      e->Code = 0;
      e->Text = s->Warning;
      return OCI_SUCCESS_WITH_INFO;
    }
    return result;
  });
}

// Reading does not clear the record, so it can be fetched again, perhaps with a larger buffer.
// sqlState, when given, must have room for 6 bytes.
sword OCIErrorGet(void* handle, ub4 record, text* sqlState, sb4* code, text* buffer, ub4 size, ub4 type) {
  if (type != OCI_HTYPE_ERROR) return OCI_INVALID_HANDLE;
  OCIError* e = As<OCIError>(handle, OCI_HTYPE_ERROR);
  if (e == nullptr) return OCI_INVALID_HANDLE;
  if (record != 1 || !e->Present) return OCI_NO_DATA;
  if (code) *code = e->Code;
  if (sqlState) memcpy(sqlState, e->SqlState, sizeof e->SqlState);
  if (buffer != nullptr && size > 0) {
    // One byte is kept for the NUL: with size 5, "warning" is returned as "warn". A size of 0
    // writes nothing and avoids the subtraction wrapping.
    size_t n = std::min(e->Text.size(), size_t(size) - 1);
    memcpy(buffer, e->Text.data(), n);
    buffer[n] = '\0';
  }
  return OCI_SUCCESS;
}

}  // extern "C"
