/* The SQL call layer that the database channel driver chvora calls.
 *
 * Our own layer with the call shapes the driver was written for, carried out
 * over libpq against a PostgreSQL server. It declares only what the driver
 * uses. Handles are opaque; every handle is made from (and owned by) one
 * environment.
 *
 * Handles
 *  - OCIEnvInit makes an environment; OCIHandleAlloc makes the other handles
 *    from an environment (the parent must be one). Freeing the environment
 *    frees every handle it still owns, the statement and its binds included.
 *  - OCIHandleFree of NULL, or with a type that is not the handle's own,
 *    gives OCI_INVALID_HANDLE and does nothing. Freeing a server or session
 *    handle takes it off every service context that carries it; freeing a
 *    session closes its connection and clears its copies of the user name and
 *    password.
 *
 * Connections
 *  - OCIServerAttach checks and keeps the connect string (exactly `length`
 *    bytes; a NUL inside them is refused). The connect string is a libpq
 *    connection string: key=value pairs or a postgresql:// URI; a plain word
 *    names the database on the default local server. It does not reach the
 *    server.
 *  - OCISessionBegin connects with the service context's server handle's
 *    connect string and the session's user and password, which are passed as
 *    parameters of their own after the connect string (they override any
 *    user or password in it and can add no other option). An empty password
 *    is not passed. Without connect_timeout in the connect string 10 seconds
 *    apply. The session uses client encoding UTF8 and the application name
 *    "tessald chvora" (the connect string may name another). A database whose
 *    encoding is neither UTF8 nor SQL_ASCII is refused: it cannot take every
 *    text. OCISessionEnd closes the connection.
 *
 * Statements
 *  - OCIStmtPrepare keeps the statement text and does not reach the server.
 *    The text is translated where the dialects differ, and only there:
 *    ":name" placeholders outside string literals, quoted identifiers and
 *    comments become $1, $2, ... in the order of their first appearance (a
 *    repeated name keeps its number; these are the positions OCIBindByPos
 *    takes); "VARCHAR2(" becomes "VARCHAR("; "LONG RAW" becomes "BYTEA".
 *    Preparing clears the statement's binds and defines.
 *  - OCIBindByPos records the position, address, width, type and indicator;
 *    a later bind of the same position replaces it. Values are read at
 *    execution: SQLT_INT of width 4 as a signed 32-bit integer; SQLT_STR as
 *    the text up to its NUL within the width (no NUL within the width is an
 *    error, nothing is read past the width); SQLT_BIN as exactly `width`
 *    bytes; an indicator (sb2) of -1 gives NULL. Length and return-code
 *    arrays are not supported (pass NULL). *bind receives the statement's
 *    record of that position (owned by the statement; the value passed in is
 *    not read). OCIDefineByPos records an output buffer in the same way;
 *    after a fetch the indicator (when given) is -1 for NULL, else 0; a text
 *    is cut to fit its width with its NUL.
 *  - OCIStmtExecute runs the statement on the service context's session. The
 *    server-side prepare happens at the first execution on each connection
 *    (a new session prepares again). A query (SELECT, WITH, VALUES) runs
 *    through a cursor and fetches at most `iters` rows into the defines
 *    (row i at value + i * width); the rest of the result is never sent.
 *    Other statements take iters 1. The layer keeps no transaction open:
 *    DDL and queries with OCI_DEFAULT take effect at once, and one that
 *    fails leaves nothing behind for the next. INSERT, UPDATE, DELETE and
 *    MERGE need OCI_COMMIT_ON_SUCCESS (commit on success, nothing left behind
 *    on failure); OCI_DEFAULT is refused for them (no commit later).
 *    OCI_DESCRIBE_ONLY makes the server prepare the statement (and so check
 *    its tables and columns) without running it; placeholders need no bind
 *    for it (their types are then the server's guess).
 *
 * Results
 *  OCI_SUCCESS; OCI_SUCCESS_WITH_INFO when the server sent a warning while
 *  it ran the statement (the error handle then holds the warning with code 0);
 *  OCI_NO_DATA for a query without rows; OCI_ERROR for a failure;
 *  OCI_INVALID_HANDLE for a missing handle or one of the wrong type.
 *  Every call that takes an error handle clears it first and leaves its own
 *  failure in it. OCIErrorGet (record 1) gives the code and the text: the
 *  server's primary message and its SQLSTATE, NUL-terminated and cut within
 *  the caller's size; OCI_NO_DATA when there is none. No text contains the
 *  password or the connect string. The codes are listed below.
 *
 * Threads
 *  One handle tree (an environment and what it owns) is used by one thread
 *  at a time; separate trees may be used from any threads at once.
 */
#ifndef TAUDIT_OCI_H
#define TAUDIT_OCI_H

#include <stddef.h>
#include <stdint.h>

#ifndef OCI_EXPORT
#define OCI_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t sword;
typedef uint32_t ub4;
typedef int32_t sb4;
typedef uint16_t ub2;
typedef int16_t sb2;
typedef unsigned char text;

typedef struct OCIEnv OCIEnv;
typedef struct OCIError OCIError;
typedef struct OCISvcCtx OCISvcCtx;
typedef struct OCIStmt OCIStmt;
typedef struct OCIServer OCIServer;
typedef struct OCISession OCISession;
typedef struct OCIBind OCIBind;
typedef struct OCIDefine OCIDefine;

/* Results. */
#define OCI_SUCCESS 0
#define OCI_SUCCESS_WITH_INFO 1
#define OCI_ERROR (-1)
#define OCI_INVALID_HANDLE (-2)
#define OCI_NO_DATA 100

/* Modes. */
#define OCI_DEFAULT 0x00
#define OCI_THREADED 0x01
#define OCI_DESCRIBE_ONLY 0x10
#define OCI_COMMIT_ON_SUCCESS 0x20

/* Handle types. */
#define OCI_HTYPE_ENV 1
#define OCI_HTYPE_ERROR 2
#define OCI_HTYPE_SVCCTX 3
#define OCI_HTYPE_STMT 4
#define OCI_HTYPE_BIND 5
#define OCI_HTYPE_DEFINE 6
#define OCI_HTYPE_SERVER 8
#define OCI_HTYPE_SESSION 9

/* Attributes. */
#define OCI_ATTR_SERVER 6
#define OCI_ATTR_SESSION 7
#define OCI_ATTR_USERNAME 22
#define OCI_ATTR_PASSWORD 23

/* Credentials and statement languages. */
#define OCI_CRED_RDBMS 1
#define OCI_NTV_SYNTAX 1

/* External data types. */
#define SQLT_INT 3
#define SQLT_STR 5
#define SQLT_BIN 23

/* Error codes (OCIErrorGet). Server errors by SQLSTATE, then the layer's own. */
#define OCI_CODE_INVALID_IDENTIFIER 904 /* 42703 undefined column */
#define OCI_CODE_NO_TABLE 942           /* 42P01 undefined table */
#define OCI_CODE_NAME_IN_USE 955        /* 42P07 duplicate table */
#define OCI_CODE_LOGIN_DENIED 1017      /* 28P01, 28000: login refused */
#define OCI_CODE_CONNECTION_LOST 3113   /* lost or refused connection (class 08, 57P01..57P03) */
#define OCI_CODE_NOT_CONNECTED 3114     /* no session on the service context */
#define OCI_CODE_SERVER_ERROR 20000     /* any other server error */
#define OCI_CODE_BAD_CONNECT_STRING 20001
#define OCI_CODE_BAD_ARGUMENT 20002     /* a value, width, type or position the layer cannot take */
#define OCI_CODE_NOT_BOUND 20003        /* a placeholder without a bind */
#define OCI_CODE_NO_COMMIT 20004        /* INSERT, UPDATE, DELETE, MERGE without OCI_COMMIT_ON_SUCCESS */
#define OCI_CODE_BAD_ENCODING 20005     /* database encoding neither UTF8 nor SQL_ASCII */
#define OCI_CODE_NO_MEMORY 20006

/* Accepted for its shape; the layer needs no initialisation and uses its own
 * memory functions (pass NULL). */
OCI_EXPORT sword OCIInitialize(ub4 mode, void* context, void* (*allocate)(void* context, size_t bytes),
                               void* (*reallocate)(void* context, void* block, size_t bytes),
                               void (*release)(void* context, void* block));
/* extraBytes must be 0 and userMemory NULL. */
OCI_EXPORT sword OCIEnvInit(OCIEnv** environment, ub4 mode, size_t extraBytes, void** userMemory);
OCI_EXPORT sword OCIHandleAlloc(const void* parent, void** handle, ub4 type, size_t extraBytes,
                                void** userMemory);
OCI_EXPORT sword OCIHandleFree(void* handle, ub4 type);

OCI_EXPORT sword OCIServerAttach(OCIServer* server, OCIError* error, const text* connect, sb4 length,
                                 ub4 mode);
/* Forgets the connect string; the sessions made with it stay as they are. */
OCI_EXPORT sword OCIServerDetach(OCIServer* server, OCIError* error, ub4 mode);
/* Service context: OCI_ATTR_SERVER and OCI_ATTR_SESSION take the handle as
 * value (size 0). Session: OCI_ATTR_USERNAME and OCI_ATTR_PASSWORD take a text
 * of `size` bytes. */
OCI_EXPORT sword OCIAttrSet(void* handle, ub4 type, void* value, ub4 size, ub4 attribute, OCIError* error);
OCI_EXPORT sword OCISessionBegin(OCISvcCtx* service, OCIError* error, OCISession* session, ub4 credentials,
                                 ub4 mode);
OCI_EXPORT sword OCISessionEnd(OCISvcCtx* service, OCIError* error, OCISession* session, ub4 mode);

OCI_EXPORT sword OCIStmtPrepare(OCIStmt* statement, OCIError* error, const text* sql, ub4 length,
                                ub4 language, ub4 mode);
OCI_EXPORT sword OCIBindByPos(OCIStmt* statement, OCIBind** bind, OCIError* error, ub4 position, void* value,
                              sb4 width, ub2 type, void* indicator, ub2* lengths, ub2* codes,
                              ub4 maxElements, ub4* currentElements, ub4 mode);
OCI_EXPORT sword OCIDefineByPos(OCIStmt* statement, OCIDefine** define, OCIError* error, ub4 position,
                                void* value, sb4 width, ub2 type, void* indicator, ub2* lengths, ub2* codes,
                                ub4 mode);
/* snapshotIn and snapshotOut are not supported (pass NULL); rowOffset 0. */
OCI_EXPORT sword OCIStmtExecute(OCISvcCtx* service, OCIStmt* statement, OCIError* error, ub4 iters,
                                ub4 rowOffset, const void* snapshotIn, void* snapshotOut, ub4 mode);

/* handle: an error handle (type OCI_HTYPE_ERROR); record: 1. sqlState may be
 * NULL; so may code. */
OCI_EXPORT sword OCIErrorGet(void* handle, ub4 record, text* sqlState, sb4* code, text* buffer, ub4 size,
                             ub4 type);

#ifdef __cplusplus
}
#endif

#endif
