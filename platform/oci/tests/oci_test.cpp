// The SQL call layer against a real PostgreSQL server of this test program.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "oci.h"
#include "taudit/pgcluster.h"
#include "translate.h"

using taudit_test::PgCluster;
using taudit_test::SharedPgCluster;

namespace {

// Runs the call layer end to end: a handle tree logs in, statements go through prepare, bind or
// define, and execute, and the stored result is checked with queries sent through the cluster
// helper instead of the tree. A tree has one error handle, so a check on a code or text belongs
// right after the call it concerns. The fixture gives a test its own database on a shared server,
// which lets tests reuse table names. The tests of the translation and of handle misuse need no
// server and do without the fixture.
const text* T(const char* s) { return reinterpret_cast<const text*>(s); }

// One handle tree logged in to a database of its own.
struct Tree {
  OCIEnv* env = nullptr;
  OCIError* err = nullptr;
  OCISvcCtx* svc = nullptr;
  OCIStmt* stmt = nullptr;
  OCIServer* server = nullptr;
  OCISession* session = nullptr;

  // The environment comes first because it is the parent of the other handles. EXPECT is used
  // since the fatal ASSERT macros cannot be used in a constructor.
  Tree() {
    EXPECT_EQ(OCIEnvInit(&env, OCI_DEFAULT, 0, nullptr), OCI_SUCCESS);
    EXPECT_EQ(OCIHandleAlloc(env, reinterpret_cast<void**>(&err), OCI_HTYPE_ERROR, 0, nullptr), OCI_SUCCESS);
    EXPECT_EQ(OCIHandleAlloc(env, reinterpret_cast<void**>(&svc), OCI_HTYPE_SVCCTX, 0, nullptr), OCI_SUCCESS);
    EXPECT_EQ(OCIHandleAlloc(env, reinterpret_cast<void**>(&stmt), OCI_HTYPE_STMT, 0, nullptr), OCI_SUCCESS);
    EXPECT_EQ(OCIHandleAlloc(env, reinterpret_cast<void**>(&server), OCI_HTYPE_SERVER, 0, nullptr), OCI_SUCCESS);
    EXPECT_EQ(OCIHandleAlloc(env, reinterpret_cast<void**>(&session), OCI_HTYPE_SESSION, 0, nullptr),
              OCI_SUCCESS);
  }
  // Freeing the environment also releases the handles allocated under it, so they are not freed
  // one by one.
  ~Tree() { OCIHandleFree(env, OCI_HTYPE_ENV); }

  // Attaches the server, hangs it on the service context, puts the credentials on the session and
  // begins it. The first failing attach or begin ends the login with its result, and the reason
  // stays in err for Code() and Text().
  sword Login(const std::string& connect, const std::string& user, const std::string& password) {
    sword r = OCIServerAttach(server, err, T(connect.c_str()), sb4(connect.size()), OCI_DEFAULT);
    if (r != OCI_SUCCESS) return r;
    OCIAttrSet(svc, OCI_HTYPE_SVCCTX, server, 0, OCI_ATTR_SERVER, err);
    OCIAttrSet(session, OCI_HTYPE_SESSION, const_cast<char*>(user.c_str()), ub4(user.size()), OCI_ATTR_USERNAME,
               err);
    OCIAttrSet(session, OCI_HTYPE_SESSION, const_cast<char*>(password.c_str()), ub4(password.size()),
               OCI_ATTR_PASSWORD, err);
    r = OCISessionBegin(svc, err, session, OCI_CRED_RDBMS, OCI_DEFAULT);
    // The session goes onto the service context only once it has begun; Execute() reaches the
    // server through that context.
    if (r == OCI_SUCCESS) OCIAttrSet(svc, OCI_HTYPE_SVCCTX, session, 0, OCI_ATTR_SESSION, err);
    return r;
  }
  sword Prepare(const std::string& sql) {
    return OCIStmtPrepare(stmt, err, T(sql.c_str()), ub4(sql.size()), OCI_NTV_SYNTAX, OCI_DEFAULT);
  }
  // For a query, iters is the number of rows fetched into the defined variables by this call; for
  // the other statements here it stays 1.
  sword Execute(ub4 mode = OCI_DEFAULT, ub4 iters = 1) {
    return OCIStmtExecute(svc, stmt, err, iters, 0, nullptr, nullptr, mode);
  }
  sword Run(const std::string& sql, ub4 mode = OCI_DEFAULT) {
    sword r = Prepare(sql);
    return r == OCI_SUCCESS ? Execute(mode) : r;
  }
  // The position is the n of "$n", so a repeated name is bound once. The layer gets the address of
  // the value, which therefore has to stay alive until the execute that reads it.
  sword Bind(ub4 position, void* value, sb4 width, ub2 type, sb2* indicator = nullptr) {
    OCIBind* b = nullptr;
    return OCIBindByPos(stmt, &b, err, position, value, width, type, indicator, nullptr, nullptr, 0, nullptr,
                        OCI_DEFAULT);
  }
  // Tells three outcomes apart: -1 when no record is there, 0 for a warning, and otherwise the
  // code of the error.
  sb4 Code() {
    sb4 code = -1;
    text buffer[512];
    return OCIErrorGet(err, 1, nullptr, &code, buffer, sizeof buffer, OCI_HTYPE_ERROR) == OCI_SUCCESS ? code : -1;
  }
  std::string Text() {
    // Starts as an empty text, so that a call that writes nothing still gives a valid string.
    text buffer[512] = "";
    sb4 code;
    OCIErrorGet(err, 1, nullptr, &code, buffer, sizeof buffer, OCI_HTYPE_ERROR);
    return reinterpret_cast<char*>(buffer);
  }
};

class OciLayer : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can rely on a logged-in
  // tree_.
  void SetUp() override {
    ASSERT_TRUE(cluster_.Ready());
    db_ = cluster_.NewDatabase();
    ASSERT_EQ(tree_.Login(cluster_.TcpConnect(db_), PgCluster::kAdmin, PgCluster::kAdminPassword), OCI_SUCCESS)
        << tree_.Text();
  }
  PgCluster& cluster_ = SharedPgCluster();
  std::string db_;
  Tree tree_;
};

// The translation: placeholders only outside literals, quoted identifiers and
// comments, numbered by first appearance; the two type names.
TEST(OciTranslation, Table) {
  // One input with the text expected from it and the placeholder names in the order of their
  // positions.
  struct Case {
    const char* in;
    const char* out;
    std::vector<std::string> names;
  } cases[] = {
      {"INSERT INTO t VALUES(:a, :B, :a)", "INSERT INTO t VALUES($1, $2, $1)", {"a", "b"}},
      {"SELECT ':a', \":b\", :c FROM t", "SELECT ':a', \":b\", $1 FROM t", {"c"}},
      {"SELECT 'it''s :x', :y", "SELECT 'it''s :x', $1", {"y"}},
      {"SELECT x::int, :p -- :q\n", "SELECT x::int, $1 -- :q\n", {"p"}},
      {"SELECT /* :q */ :p", "SELECT /* :q */ $1", {"p"}},
      {"SELECT $$ :q $$, :p", "SELECT $$ :q $$, $1", {"p"}},
      {"CREATE TABLE t (a VARCHAR2(255), b long   raw, c VARCHAR2 (5), d myvarchar2(3))",
       "CREATE TABLE t (a VARCHAR(255), b BYTEA, c VARCHAR (5), d myvarchar2(3))",
       {}},
      {"SELECT 'VARCHAR2(3)', \"LONG RAW\"", "SELECT 'VARCHAR2(3)', \"LONG RAW\"", {}},
      {"SELECT a : b", "SELECT a : b", {}},
  };
  for (const Case& c : cases) {
    TranslatedStatement t = TranslateStatement(c.in);
    // The input is added to the message because it is what identifies the failing row of the
    // table.
    EXPECT_EQ(t.Text, c.out) << c.in;
    EXPECT_EQ(t.Names, c.names) << c.in;
  }
  // The kind is found although a blank and a parenthesis stand before the keyword.
  EXPECT_EQ(TranslateStatement(" (SELECT 1)").Kind, StatementKind::Query);
  EXPECT_EQ(TranslateStatement("insert into t values(1)").Kind, StatementKind::Change);
  EXPECT_EQ(TranslateStatement("CREATE TABLE t (a int)").Kind, StatementKind::Other);
}

// The translated text runs on the server: a literal keeps its ":a", a repeated
// name takes one bind.
TEST_F(OciLayer, TranslatedStatementsRun) {
  // The quoted column name holds a colon on purpose: it must reach the server unchanged.
  ASSERT_EQ(tree_.Run("CREATE TABLE t (\"c:x\" VARCHAR2(10), n INTEGER, m INTEGER, d LONG RAW)"), OCI_SUCCESS)
      << tree_.Text();
  ASSERT_EQ(tree_.Prepare("INSERT INTO t VALUES(':a', :n, :n, NULL)"), OCI_SUCCESS);
  int32_t n = 42;
  // This one bind fills both n and m, so the row reads back as ":a" + "42" + "42", that is
  // ":a4242".
  ASSERT_EQ(tree_.Bind(1, &n, 4, SQLT_INT), OCI_SUCCESS);
  ASSERT_EQ(tree_.Execute(OCI_COMMIT_ON_SUCCESS), OCI_SUCCESS) << tree_.Text();
  EXPECT_EQ(cluster_.Value(db_, "SELECT \"c:x\" || n || m FROM t"), ":a4242");
  // Asks the server's catalog for the type of the column, which shows what LONG RAW really became.
  EXPECT_EQ(cluster_.Value(db_, "SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attname = 'd'"),
            "bytea");
}

// Each bind type, with and without a NULL indicator; texts end at their NUL.
TEST_F(OciLayer, BindTypesAndNulls) {
  ASSERT_EQ(tree_.Run("CREATE TABLE t (k INTEGER, i INTEGER, s VARCHAR2(20), b LONG RAW)"), OCI_SUCCESS);
  struct Row {
    int32_t k, i;
    // The first row fills all 8 bytes: abc, a NUL, xyz and the closing NUL. The bind passes the
    // full width, yet only "abc" may be stored.
    char s[8];
    std::vector<uint8_t> b;
    // Indicators: -1 stores NULL whatever the value holds, 0 stores the value.
    sb2 iNull, sNull, bNull;
  } rows[] = {
      {1, -1062731775, "abc\0xyz", {0, 1, 255}, 0, 0, 0},
      {2, 7, "", {}, -1, -1, -1},
      {3, INT32_MIN, "", {}, 0, 0, 0},
  };
  ASSERT_EQ(tree_.Prepare("INSERT INTO t VALUES(:k, :i, :s, :b)"), OCI_SUCCESS);
  // The statement is prepared once and executed per row; the binds are repeated because each row
  // has its own addresses.
  for (Row& r : rows) {
    // Bound without an indicator, which has to count as not NULL.
    ASSERT_EQ(tree_.Bind(1, &r.k, 4, SQLT_INT), OCI_SUCCESS);
    ASSERT_EQ(tree_.Bind(2, &r.i, 4, SQLT_INT, &r.iNull), OCI_SUCCESS);
    ASSERT_EQ(tree_.Bind(3, r.s, sizeof r.s, SQLT_STR, &r.sNull), OCI_SUCCESS);
    // For an empty vector data() may be a null pointer. With indicator 0 this must still store
    // zero bytes and not NULL, as the third row checks.
    ASSERT_EQ(tree_.Bind(4, r.b.data(), sb4(r.b.size()), SQLT_BIN, &r.bNull), OCI_SUCCESS);
    ASSERT_EQ(tree_.Execute(OCI_COMMIT_ON_SUCCESS), OCI_SUCCESS) << tree_.Text();
  }
  // The hex form makes the raw bytes comparable as text: 0, 1, 255 reads "0001ff". Ordering by k
  // keeps the rows in the order of the array.
  auto got = cluster_.Query(db_, "SELECT i, s, encode(b, 'hex') FROM t ORDER BY k");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (taudit_test::PgRow{"-1062731775", "abc", "0001ff"}));
  EXPECT_EQ(got[1], (taudit_test::PgRow{std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(got[2], (taudit_test::PgRow{"-2147483648", "", ""}));  // an empty text and 0 bytes are not NULL
}

// A text without a NUL within its width is refused and nothing past the
// width is read; raw binds of 0, 3 and 100,000 bytes arrive whole.
TEST_F(OciLayer, TextWidthsAndRawSizes) {
  ASSERT_EQ(tree_.Run("CREATE TABLE t (s VARCHAR2(20), b LONG RAW)"), OCI_SUCCESS);
  ASSERT_EQ(tree_.Prepare("INSERT INTO t VALUES(:s, :b)"), OCI_SUCCESS);
  // The four letters fill the array and leave no room for a NUL.
  char unterminated[4] = {'a', 'b', 'c', 'd'};
  // Gives the bind of zero bytes a valid address.
  uint8_t none = 0;
  ASSERT_EQ(tree_.Bind(1, unterminated, sizeof unterminated, SQLT_STR), OCI_SUCCESS);
  ASSERT_EQ(tree_.Bind(2, &none, 0, SQLT_BIN), OCI_SUCCESS);
  // The binds succeed; the missing NUL is reported only at execute, when the value is read.
  EXPECT_EQ(tree_.Execute(OCI_COMMIT_ON_SUCCESS), OCI_ERROR);
  EXPECT_EQ(tree_.Code(), OCI_CODE_BAD_ARGUMENT);
  EXPECT_NE(tree_.Text().find("no NUL within its width"), std::string::npos) << tree_.Text();

  // The statement prepared above is used again, so this also shows that a refused execute leaves
  // it usable.
  for (size_t size : {size_t(0), size_t(3), size_t(100000)}) {
    std::vector<uint8_t> bytes(size);
    // The pattern runs 1, 8, 15 and so on and wraps at 256. Byte 73 is 512 cut to 0, so the
    // largest case holds zero bytes and would expose a copy that stops at a NUL.
    for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i * 7 + 1);
    char s[] = "x";
    ASSERT_EQ(tree_.Bind(1, s, sizeof s, SQLT_STR), OCI_SUCCESS);
    ASSERT_EQ(tree_.Bind(2, bytes.data(), sb4(size), SQLT_BIN), OCI_SUCCESS);
    ASSERT_EQ(tree_.Execute(OCI_COMMIT_ON_SUCCESS), OCI_SUCCESS) << tree_.Text();
    // The server hashes the same bytes sent as hex digits, so two short hashes are compared
    // instead of 100,000 bytes. Size 0 has a query of its own.
    std::string expected = size ? cluster_.Value(db_, "SELECT md5(decode('" + [&] {
      std::string hex;
      char two[3];
      // Two hex digits and the NUL of snprintf need exactly 3 characters.
      for (uint8_t b : bytes) snprintf(two, sizeof two, "%02x", b), hex += two;
      return hex;
    }() + "', 'hex'))")
                                : cluster_.Value(db_, "SELECT md5(''::bytea)");
    // The sizes differ, so the length picks out one row; a value cut short would not be found at
    // all.
    EXPECT_EQ(cluster_.Value(db_, "SELECT md5(b) FROM t WHERE length(b) = " + std::to_string(size)), expected);
  }
  // One row for each size, and none from the refused insert.
  EXPECT_EQ(cluster_.Value(db_, "SELECT count(*) FROM t"), "3");
}

// A trigger's WARNING gives OCI_SUCCESS_WITH_INFO; the row is stored once.
TEST_F(OciLayer, WarningGivesSuccessWithInfo) {
  // The trigger returns NEW, so the row is still inserted after the warning.
  cluster_.Query(db_,
                 "CREATE TABLE t (n INTEGER);"
                 "CREATE FUNCTION warn() RETURNS trigger LANGUAGE plpgsql AS "
                 "$$BEGIN RAISE WARNING 'row looks odd'; RETURN NEW; END$$;"
                 "CREATE TRIGGER w BEFORE INSERT ON t FOR EACH ROW EXECUTE FUNCTION warn();");
  ASSERT_EQ(tree_.Prepare("INSERT INTO t VALUES(:n)"), OCI_SUCCESS);
  int32_t n = 5;
  ASSERT_EQ(tree_.Bind(1, &n, 4, SQLT_INT), OCI_SUCCESS);
  EXPECT_EQ(tree_.Execute(OCI_COMMIT_ON_SUCCESS), OCI_SUCCESS_WITH_INFO);
  // A warning leaves a record with code 0, unlike an empty error handle, for which Code() gives
  // -1.
  EXPECT_EQ(tree_.Code(), 0);
  EXPECT_NE(tree_.Text().find("row looks odd"), std::string::npos);
  EXPECT_EQ(cluster_.Value(db_, "SELECT count(*) FROM t"), "1");
  // The next statement without a warning is a plain success.
  EXPECT_EQ(tree_.Run("CREATE TABLE u (n INTEGER)"), OCI_SUCCESS);
  // The warning of the earlier statement must be gone from the error handle.
  EXPECT_EQ(tree_.Code(), -1);
}

// Queries: defines, OCI_NO_DATA, and a query over a large result that the
// server runs for one row only.
TEST_F(OciLayer, QueriesFetchOnlyWhatIsAsked) {
  cluster_.Query(db_, "CREATE TABLE t (n INTEGER, s TEXT); INSERT INTO t VALUES (7, 'seven'), (NULL, NULL);"
                      "CREATE SEQUENCE seq;");
  // The explicit order puts the row with 7 at index 0 and the row of NULLs at index 1.
  ASSERT_EQ(tree_.Prepare("SELECT n, s FROM t ORDER BY n NULLS LAST"), OCI_SUCCESS);
  int32_t n[2] = {0, 0};
  char s[2][4];
  // The start value 5 is neither 0 nor -1, so an indicator that was never written shows up.
  sb2 nNull[2] = {5, 5}, sNull[2] = {5, 5};
  OCIDefine* d = nullptr;
  // The variable is an array: the width of 4 is also the distance from one row's element to the
  // next, here and for the texts below.
  ASSERT_EQ(OCIDefineByPos(tree_.stmt, &d, tree_.err, 1, n, 4, SQLT_INT, nNull, nullptr, nullptr, OCI_DEFAULT),
            OCI_SUCCESS);
  ASSERT_EQ(OCIDefineByPos(tree_.stmt, &d, tree_.err, 2, s, 4, SQLT_STR, sNull, nullptr, nullptr, OCI_DEFAULT),
            OCI_SUCCESS);
  // Asks for two rows, which fills both elements of the arrays in one call.
  ASSERT_EQ(tree_.Execute(OCI_DEFAULT, 2), OCI_SUCCESS) << tree_.Text();
  EXPECT_EQ(n[0], 7);
  EXPECT_STREQ(s[0], "sev");  // cut to the width with its NUL
  EXPECT_EQ(nNull[0], 0);
  EXPECT_EQ(nNull[1], -1);
  EXPECT_EQ(sNull[1], -1);

  // An empty result is reported by the execute itself, since that call already asks for one row.
  EXPECT_EQ(tree_.Run("SELECT n FROM t WHERE n = 8"), OCI_NO_DATA);

  // Every row the server makes takes a number from the sequence.
  ASSERT_EQ(tree_.Prepare("SELECT nextval('seq') FROM generate_series(1, 1000000)"), OCI_SUCCESS);
  int32_t first = 0;
  ASSERT_EQ(OCIDefineByPos(tree_.stmt, &d, tree_.err, 1, &first, 4, SQLT_INT, nullptr, nullptr, nullptr,
                           OCI_DEFAULT),
            OCI_SUCCESS);
  ASSERT_EQ(tree_.Execute(OCI_DEFAULT, 1), OCI_SUCCESS) << tree_.Text();
  // A fresh sequence also shows 1 as its last value, so this check is what proves that a row was
  // made.
  EXPECT_EQ(first, 1);
  // Running the whole query would have left 1000000 here.
  EXPECT_EQ(cluster_.Value(db_, "SELECT last_value FROM seq"), "1");
}

// The codes the driver tests for, with the server's texts; a failed DDL
// leaves nothing that spoils the next statement; a change needs its commit.
TEST_F(OciLayer, ErrorCodesAndRecovery) {
  ASSERT_EQ(tree_.Run("CREATE TABLE t (n INTEGER)"), OCI_SUCCESS);
  // A failing statement, the code it must give and a part of the message that must appear in the
  // error text.
  struct Case {
    const char* sql;
    sb4 code;
    const char* text;
  } cases[] = {
      {"SELECT sessionid FROM t", 904, "column \"sessionid\" does not exist (SQLSTATE 42703)"},
      {"SELECT n FROM missing", 942, "relation \"missing\" does not exist (SQLSTATE 42P01)"},
      {"CREATE TABLE t (n INTEGER)", 955, "relation \"t\" already exists (SQLSTATE 42P07)"},
      {"CREATE TABLE u (n NOSUCHTYPE)", OCI_CODE_SERVER_ERROR, "type \"nosuchtype\" does not exist"},
  };
  // PostgreSQL refuses further statements in a failed transaction until it is rolled back, so the
  // CREATE after each error would fail if one were left open. From the second pass on, v exists
  // and the server sends a notice, which must not turn plain success into success with info.
  for (const Case& c : cases) {
    EXPECT_EQ(tree_.Run(c.sql), OCI_ERROR) << c.sql;
    EXPECT_EQ(tree_.Code(), c.code) << c.sql;
    EXPECT_NE(tree_.Text().find(c.text), std::string::npos) << tree_.Text();
    // The next statement runs as if nothing had happened.
    EXPECT_EQ(tree_.Run("CREATE TABLE IF NOT EXISTS v (n INTEGER)"), OCI_SUCCESS) << tree_.Text();
  }
  ASSERT_EQ(tree_.Prepare("INSERT INTO t VALUES(1)"), OCI_SUCCESS);
  // A change executed without OCI_COMMIT_ON_SUCCESS is refused, and the count below shows that no
  // row was stored.
  EXPECT_EQ(tree_.Execute(OCI_DEFAULT), OCI_ERROR);
  EXPECT_EQ(tree_.Code(), OCI_CODE_NO_COMMIT);
  EXPECT_EQ(cluster_.Value(db_, "SELECT count(*) FROM t"), "0");
  // A describe checks the statement without running it.
  EXPECT_EQ(tree_.Execute(OCI_DESCRIBE_ONLY), OCI_SUCCESS);
  EXPECT_EQ(cluster_.Value(db_, "SELECT count(*) FROM t"), "0");
  ASSERT_EQ(tree_.Prepare("INSERT INTO missing VALUES(1)"), OCI_SUCCESS);
  // Describing still makes the server look up the names, so a missing table gives the same 942 as
  // running the statement.
  EXPECT_EQ(tree_.Execute(OCI_DESCRIBE_ONLY), OCI_ERROR);
  EXPECT_EQ(tree_.Code(), 942);
  // Nothing is left open on the server.
  EXPECT_EQ(cluster_.Value(db_, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                                "AND state LIKE 'idle in transaction%'"),
            "0");
}

// Logins: 1017 for a wrong password, without the password in any text; a
// user or password with quotes and blanks adds no connection option; a lost
// connection gives 3113 and a new session works again.
TEST_F(OciLayer, LoginsAndLostConnections) {
  // The doubled quote is SQL escaping; the login further down passes the password with a single
  // one.
  cluster_.Query(db_, "CREATE ROLE \"odd user\" LOGIN PASSWORD 'p w'' host=x'");
  // The quote, the blanks and the words that look like options would change the connection if the
  // password were put into a connection string without escaping.
  const std::string secret = "Wr0ng' host=10.0.0.1 password=";
  {
    // A tree of its own keeps the failed login away from tree_, which is needed again below.
    Tree t;
    EXPECT_EQ(t.Login(cluster_.TcpConnect(db_), PgCluster::kAdmin, secret), OCI_ERROR);
    EXPECT_EQ(t.Code(), 1017);
    EXPECT_NE(t.Text().find("password authentication failed"), std::string::npos) << t.Text();
    // Neither the password nor the server's address may appear in the message.
    EXPECT_EQ(t.Text().find("Wr0ng"), std::string::npos);
    EXPECT_EQ(t.Text().find("127.0.0.1"), std::string::npos);
  }
  {
    Tree t;
    EXPECT_EQ(t.Login(cluster_.TcpConnect(db_), "odd user", "p w' host=x"), OCI_SUCCESS) << t.Text();
  }
  {
    Tree t;  // nobody listens here
    EXPECT_EQ(t.Login("host=127.0.0.1 port=1 dbname=x", "u", "secret-pw"), OCI_ERROR);
    // A connection that never came about gives the same code as one that was lost.
    EXPECT_EQ(t.Code(), 3113);
    EXPECT_EQ(t.Text().find("secret-pw"), std::string::npos);
  }
  {
    Tree t;
    // The last word has no "=" and value, so the attach itself refuses the string, before any
    // session is begun.
    const std::string bad = "host=127.0.0.1 port";
    EXPECT_EQ(OCIServerAttach(t.server, t.err, T(bad.c_str()), sb4(bad.size()), OCI_DEFAULT), OCI_ERROR);
    EXPECT_EQ(t.Code(), OCI_CODE_BAD_CONNECT_STRING);
  }

  ASSERT_EQ(tree_.Run("CREATE TABLE t (n INTEGER)"), OCI_SUCCESS);
  ASSERT_EQ(tree_.Prepare("INSERT INTO t VALUES(:n)"), OCI_SUCCESS);
  int32_t n = 1;
  ASSERT_EQ(tree_.Bind(1, &n, 4, SQLT_INT), OCI_SUCCESS);
  ASSERT_EQ(tree_.Execute(OCI_COMMIT_ON_SUCCESS), OCI_SUCCESS);
  // The filter on the application name limits this to the layer's own connections to the database
  // and spares others.
  cluster_.Query(db_, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
                      "AND application_name = 'tessald chvora'");
  // Nothing is prepared or bound again, so the execute meets the dead connection itself.
  EXPECT_EQ(tree_.Execute(OCI_COMMIT_ON_SUCCESS), OCI_ERROR);
  EXPECT_EQ(tree_.Code(), 3113) << tree_.Text();
  // A new session prepares the statement again.
  ASSERT_EQ(OCISessionEnd(tree_.svc, tree_.err, tree_.session, OCI_DEFAULT), OCI_SUCCESS);
  // The session handle still carries its user name and password, and the server handle its connect
  // string, so no attribute is set again.
  ASSERT_EQ(OCISessionBegin(tree_.svc, tree_.err, tree_.session, OCI_CRED_RDBMS, OCI_DEFAULT), OCI_SUCCESS);
  // The statement handle has to keep its text and its bind across the sessions; n is still in
  // scope and is read once more.
  EXPECT_EQ(tree_.Execute(OCI_COMMIT_ON_SUCCESS), OCI_SUCCESS) << tree_.Text();
  // One row from before the loss and one from the new session; the execute in between stored
  // nothing.
  EXPECT_EQ(cluster_.Value(db_, "SELECT count(*) FROM t"), "2");
}

// A database of another encoding is refused at the session.
TEST_F(OciLayer, OtherEncodingRefused) {
  // PostgreSQL allows an encoding that differs from the template's only when copying template0,
  // and the C locale goes with any encoding.
  cluster_.Query("postgres", "CREATE DATABASE latin_" + db_ + " ENCODING 'LATIN1' TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C'");
  Tree t;
  EXPECT_EQ(t.Login(cluster_.TcpConnect("latin_" + db_), PgCluster::kAdmin, PgCluster::kAdminPassword), OCI_ERROR);
  EXPECT_EQ(t.Code(), OCI_CODE_BAD_ENCODING);
  // The message has to name the encoding that was found.
  EXPECT_NE(t.Text().find("LATIN1"), std::string::npos);
}

// Handle misuse: NULL, another type, a missing parent.
TEST(OciHandles, MisuseGivesInvalidHandle) {
  OCIEnv* env = nullptr;
  ASSERT_EQ(OCIEnvInit(&env, OCI_DEFAULT, 0, nullptr), OCI_SUCCESS);
  OCIError* err = nullptr;
  OCIStmt* stmt = nullptr;
  ASSERT_EQ(OCIHandleAlloc(env, reinterpret_cast<void**>(&err), OCI_HTYPE_ERROR, 0, nullptr), OCI_SUCCESS);
  ASSERT_EQ(OCIHandleAlloc(env, reinterpret_cast<void**>(&stmt), OCI_HTYPE_STMT, 0, nullptr), OCI_SUCCESS);
  EXPECT_EQ(OCIHandleFree(nullptr, OCI_HTYPE_STMT), OCI_INVALID_HANDLE);
  // A refused free must leave the handle intact: stmt and err are both used again below.
  EXPECT_EQ(OCIHandleFree(stmt, OCI_HTYPE_ERROR), OCI_INVALID_HANDLE);
  EXPECT_EQ(OCIHandleFree(err, OCI_HTYPE_ENV), OCI_INVALID_HANDLE);
  void* h = nullptr;
  // An error handle is valid but cannot be a parent here, so the type of the parent is checked and
  // not just its presence.
  EXPECT_EQ(OCIHandleAlloc(err, &h, OCI_HTYPE_STMT, 0, nullptr), OCI_INVALID_HANDLE);
  EXPECT_EQ(OCIHandleAlloc(nullptr, &h, OCI_HTYPE_STMT, 0, nullptr), OCI_INVALID_HANDLE);
  // The statement stands in the place of the error handle, so there is nowhere to record an error
  // and the return value has to tell it.
  EXPECT_EQ(OCIStmtPrepare(stmt, reinterpret_cast<OCIError*>(stmt), T("SELECT 1"), 8, OCI_NTV_SYNTAX,
                           OCI_DEFAULT),
            OCI_INVALID_HANDLE);
  EXPECT_EQ(OCIErrorGet(stmt, 1, nullptr, nullptr, nullptr, 0, OCI_HTYPE_ERROR), OCI_INVALID_HANDLE);
  // The handle is valid but holds no record, which is a different answer from a wrong handle.
  EXPECT_EQ(OCIErrorGet(err, 1, nullptr, nullptr, nullptr, 0, OCI_HTYPE_ERROR), OCI_NO_DATA);
  // A statement prepared but executed without a session.
  OCISvcCtx* svc = nullptr;
  // This service context gets neither a server nor a session.
  ASSERT_EQ(OCIHandleAlloc(env, reinterpret_cast<void**>(&svc), OCI_HTYPE_SVCCTX, 0, nullptr), OCI_SUCCESS);
  // Preparing needs no connection; 8 is the length of "SELECT 1".
  ASSERT_EQ(OCIStmtPrepare(stmt, err, T("SELECT 1"), 8, OCI_NTV_SYNTAX, OCI_DEFAULT), OCI_SUCCESS);
  // All handles are valid now, so the result is an ordinary error with a code in err and not
  // OCI_INVALID_HANDLE.
  EXPECT_EQ(OCIStmtExecute(svc, stmt, err, 1, 0, nullptr, nullptr, OCI_DEFAULT), OCI_ERROR);
  sb4 code = 0;
  text buffer[4];
  EXPECT_EQ(OCIErrorGet(err, 1, nullptr, &code, buffer, sizeof buffer, OCI_HTYPE_ERROR), OCI_SUCCESS);
  EXPECT_EQ(code, OCI_CODE_NOT_CONNECTED);
  EXPECT_EQ(strlen(reinterpret_cast<char*>(buffer)), 3u);  // cut within the size
  // The environment frees the statement and the rest.
  EXPECT_EQ(OCIHandleFree(env, OCI_HTYPE_ENV), OCI_SUCCESS);
}

// Separate trees from separate threads at once.
TEST_F(OciLayer, TreesOnThreads) {
  ASSERT_EQ(tree_.Run("CREATE TABLE t (n INTEGER)"), OCI_SUCCESS);
  std::vector<std::thread> threads;
  // k is captured by value because the loop changes it while the threads run; the rest is captured
  // by reference and outlives them through the join below.
  for (int k = 0; k < 4; ++k)
    threads.emplace_back([&, k] {
      Tree t;
      // In a thread a failed ASSERT only leaves the lambda. The other threads go on, and the
      // missing rows also show in the final count.
      ASSERT_EQ(t.Login(cluster_.TcpConnect(db_), PgCluster::kAdmin, PgCluster::kAdminPassword), OCI_SUCCESS);
      ASSERT_EQ(t.Prepare("INSERT INTO t VALUES(:n)"), OCI_SUCCESS);
      for (int32_t i = 0; i < 50; ++i) {
        // Gives each thread its own range, 0 to 49, 1000 to 1049 and so on, so no two inserts
        // share a value.
        int32_t v = k * 1000 + i;
        ASSERT_EQ(t.Bind(1, &v, 4, SQLT_INT), OCI_SUCCESS);
        ASSERT_EQ(t.Execute(OCI_COMMIT_ON_SUCCESS), OCI_SUCCESS);
      }
    });
  // The count is taken only after all threads have ended; a thread still joinable when its object
  // is destroyed would also terminate the program.
  for (auto& t : threads) t.join();
  // 4 threads with 50 values each make 200; DISTINCT would reveal a value mixed up between trees.
  EXPECT_EQ(cluster_.Value(db_, "SELECT count(DISTINCT n) FROM t"), "200");
}

}  // namespace
