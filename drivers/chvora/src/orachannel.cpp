// A database channel's life: Init with its fifteen steps and the table
// steps, the rows of ProcessEvent with their one reconnect, Shutdown.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "chvora.h"
#include "taudit/driveralloc.h"
#include "taudit/driverframe.h"
#include "taudit/osl.h"

char OracleUser[ORA_TEXT_BYTES] = "root";
char OraclePassword[ORA_TEXT_BYTES] = "";
char OracleDatabase[ORA_TEXT_BYTES] = "TAUDIT";
char OracleTable[ORA_TEXT_BYTES] = "log";
const char* sql_querySessionID = "SELECT sessionid FROM %s";
const char* sql_renameTable = "ALTER TABLE %s RENAME TO %s_old";
// SIGNATURE holds the Base64 of the longest signature a record can carry
// (the server's own RSA signatures run to 1368 characters).
const char* sql_createTable =
    "CREATE TABLE %s (SOURCEIP INTEGER NOT NULL, CLIENTTIMESTAMP INTEGER NOT NULL, CLIENTMS INTEGER NOT NULL, "
    "SERVERTIMESTAMP INTEGER NOT NULL, SESSIONID INTEGER NOT NULL, COMPONENT VARCHAR2(255) NOT NULL, "
    "EVENTID INTEGER NOT NULL, SEVERITY INTEGER NOT NULL, GROUPING INTEGER NOT NULL, ORIGINATOR VARCHAR2(255), "
    "ORIGINATORTYPE INTEGER NOT NULL, TARGET VARCHAR2(255), TARGETTYPE INTEGER NOT NULL, "
    "SUBTARGET VARCHAR2(255), TEXT1 VARCHAR2(255), TEXT2 VARCHAR2(255), TEXT3 VARCHAR2(255), "
    "VALUE1 INTEGER NOT NULL, VALUE2 INTEGER NOT NULL, VALUE3 INTEGER NOT NULL, MIMETYPE INTEGER NOT NULL, "
    "DATASIZE INTEGER NOT NULL, DATA LONG RAW, SIGNATURE VARCHAR2(6728))";
const char* sql_insert =
    "INSERT INTO %s VALUES(:sourceip, :clienttimestamp, :clientms, :servertimestamp, :sessionid, :component, "
    ":eventid, :severity, :grouping, :originator, :originatortype, :target, :targettype, :subtarget, :text1, "
    ":text2, :text3, :value1, :value2, :value3, :mimetype, :datasize, :data, :signature)";
std::atomic<int> ORASQLExpireMonitorRunning{0};

namespace {

static_assert(ORA_SIGNATURE_TEXT_BYTES == B64EncodedLength(5044) + 1);

const text* T(const char* s) { return reinterpret_cast<const text*>(s); }
bool Succeeded(sword r) { return r == OCI_SUCCESS || r == OCI_SUCCESS_WITH_INFO; }

// The error handle's text into buffer ("" when there is none).
void ErrorText(const OracleChannel* c, char* buffer, size_t size) {
  buffer[0] = '\0';
  sb4 code = 0;
  if (c->error == nullptr ||
      OCIErrorGet(c->error, 1, nullptr, &code, reinterpret_cast<text*>(buffer), ub4(size), OCI_HTYPE_ERROR) !=
          OCI_SUCCESS)
    buffer[0] = '\0';
}

// A failing Init step: its message with the error text, which stays in
// ErrorText; result 0.
int StepFailed(DriverInitBlock* block, const OracleChannel* c, const char* message, bool withText = true) {
  block->ErrorText[0] = '\0';
  if (withText) {
    ErrorText(c, block->ErrorText, sizeof block->ErrorText);
    OSLError(ORA_TITLE, "%s%s", message, block->ErrorText);
  } else {
    OSLError(ORA_TITLE, "%s", message);
  }
  return 0;
}

// A statement for the table, with every %s the table name.
bool Format(char* out, size_t size, const char* templ, const char* table) {
  int n = snprintf(out, size, templ, table, table);
  return n > 0 && size_t(n) < size;
}

sword Prepare(OracleChannel* c, const char* sql) {
  return OCIStmtPrepare(c->statement, c->error, T(sql), ub4(strlen(sql)), OCI_NTV_SYNTAX, OCI_DEFAULT);
}

sword Execute(OracleChannel* c, ub4 mode) {
  return OCIStmtExecute(c->service, c->statement, c->error, 1, 0, nullptr, nullptr, mode);
}

// Ends the old session and attaches again (failures ignored, nothing
// printed), so that a database that flaps does not collect one connection
// per failing event.
void Reconnect(OracleChannel* c) {
  if (c->session != nullptr) {
    OCISessionEnd(c->service, c->error, c->session, OCI_DEFAULT);
    OCIHandleFree(c->session, OCI_HTYPE_SESSION);
    c->session = nullptr;
  }
  OCIServerDetach(c->server, c->error, OCI_DEFAULT);
  OCIServerAttach(c->server, c->error, T(c->connect), sb4(strlen(c->connect)), OCI_DEFAULT);
  OCIAttrSet(c->service, OCI_HTYPE_SVCCTX, c->server, 0, OCI_ATTR_SERVER, c->error);
  void* session = nullptr;
  if (OCIHandleAlloc(c->environment, &session, OCI_HTYPE_SESSION, 0, nullptr) == OCI_SUCCESS)
    c->session = static_cast<OCISession*>(session);
  OCIAttrSet(c->session, OCI_HTYPE_SESSION, c->user, ub4(strlen(c->user)), OCI_ATTR_USERNAME, c->error);
  OCIAttrSet(c->session, OCI_HTYPE_SESSION, c->password, ub4(strlen(c->password)), OCI_ATTR_PASSWORD, c->error);
  OCISessionBegin(c->service, c->error, c->session, OCI_CRED_RDBMS, OCI_DEFAULT);
  OCIAttrSet(c->service, OCI_HTYPE_SVCCTX, c->session, 0, OCI_ATTR_SESSION, c->error);
}

// The values of one event as they are bound: the working data of one call.
struct EventValues {
  int32_t numbers[ORA_COLUMNS];
  sb2 indicators[ORA_COLUMNS];
  char texts[7][ORA_COLUMN_TEXT_MAX + 1];  // component, originator, target, subtarget, text 1-3
  char signature[ORA_SIGNATURE_TEXT_BYTES];
};

// The length of a text part within its length word (its NUL excluded).
std::string_view Part(const char* text, uint32_t length) {
  return text ? std::string_view(text, strnlen(text, length)) : std::string_view();
}

// The signature bytes that are read: never more than a payload holds, nor
// past the end of the record's payload when the signature lies in it,
// whatever the length word says.
uint32_t SignatureBytes(const EventRecord* e) {
  auto at = reinterpret_cast<uintptr_t>(e->Signature);
  auto start = reinterpret_cast<uintptr_t>(e->Payload);
  uint32_t room = EVENT_PAYLOAD_BYTES;
  if (at >= start && at < start + EVENT_PAYLOAD_BYTES) room = uint32_t(start + EVENT_PAYLOAD_BYTES - at);
  return std::min(e->Header.SignatureLength, room);
}

// Binds the 24 placeholders; the failing call's result, else OCI_SUCCESS.
sword BindEvent(OracleChannel* c, const EventRecord* e, EventValues& v) {
  const EventHeader& h = e->Header;
  const char* texts[7] = {e->Component, e->Originator, e->Target, e->SubTarget, e->Text1, e->Text2, e->Text3};
  const uint32_t lengths[7] = {h.ComponentLength, h.OriginatorLength, h.TargetLength, h.SubTargetLength,
                               h.Text1Length,     h.Text2Length,      h.Text3Length};
  for (int i = 0; i < 7; ++i)
    if (texts[i] != nullptr) ORAColumnText(Part(texts[i], lengths[i]), v.texts[i]);
  bool hasData = e->Data != nullptr && h.DataSize != 0 && h.DataSize <= uint32_t(INT32_MAX);
  if (e->Signature != nullptr)
    B64Encode(e->Signature, v.signature, int(SignatureBytes(e)));

  // Column kinds in table order: a header word, a text (index into texts),
  // the data or the signature.
  enum Kind { Number, Text, Data, Signature };
  struct Column {
    Kind kind;
    uint32_t value;  // the number, or the text's index
  } columns[ORA_COLUMNS] = {
      {Number, e->SourceIP},        {Number, h.ClientTimestamp}, {Number, h.ClientMS},
      {Number, e->ServerTimestamp}, {Number, h.SessionID},       {Text, 0},
      {Number, h.EventID},          {Number, h.Severity},        {Number, h.Grouping},
      {Text, 1},                    {Number, h.OriginatorType},  {Text, 2},
      {Number, h.TargetType},       {Text, 3},                   {Text, 4},
      {Text, 5},                    {Text, 6},                   {Number, h.Value1},
      {Number, h.Value2},           {Number, h.Value3},          {Number, h.MIMEType},
      {Number, h.DataSize},         {Data, 0},                   {Signature, 0},
  };
  for (int i = 0; i < ORA_COLUMNS; ++i) {
    const Column& col = columns[i];
    void* value = nullptr;
    sb4 width = 0;
    ub2 type = SQLT_STR;
    v.indicators[i] = 0;
    switch (col.kind) {
      case Number:
        v.numbers[i] = int32_t(col.value);
        value = &v.numbers[i], width = 4, type = SQLT_INT;
        break;
      case Text:
        value = v.texts[col.value], width = ORA_COLUMN_TEXT_MAX + 1;
        if (texts[col.value] == nullptr) v.indicators[i] = -1;
        break;
      case Data:
        type = SQLT_BIN;
        if (hasData) value = e->Data, width = sb4(h.DataSize);
        else v.indicators[i] = -1;
        break;
      case Signature:
        value = v.signature, width = sb4(sizeof v.signature);
        if (e->Signature == nullptr) v.indicators[i] = -1;
        break;
    }
    sword r = OCIBindByPos(c->statement, &c->binds[i], c->error, ub4(i + 1), value, width, type,
                           &v.indicators[i], nullptr, nullptr, 0, nullptr, OCI_DEFAULT);
    if (r != OCI_SUCCESS) return r;
  }
  return OCI_SUCCESS;
}

void ReadDefaultSettings() {
  const char* user = getenv("TAUDIT_ORA_DEFAULT_USER");
  OSLCopyText(OracleUser, user != nullptr ? user : "root");
  const char* password = getenv("TAUDIT_ORA_DEFAULT_PASSWORD");
  OSLCopyText(OraclePassword, password != nullptr ? password : "");
}

}  // namespace

size_t ORAColumnText(std::string_view in, char (&out)[ORA_COLUMN_TEXT_MAX + 1]) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  size_t n = 0;
  size_t at = 0;
  while (at < in.size()) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(in[at + k]); };
    unsigned char b = byte(0);
    size_t length = 0;
    if (b < 0x80) length = 1;
    else if (b >= 0xC2 && b <= 0xDF) length = 2;
    else if (b >= 0xE0 && b <= 0xEF) length = 3;
    else if (b >= 0xF0 && b <= 0xF4) length = 4;
    bool valid = length != 0 && at + length <= in.size();
    for (size_t k = 1; valid && k < length; ++k) valid = (byte(k) & 0xC0) == 0x80;
    if (valid && length >= 3) {
      unsigned char second = byte(1);
      if (b == 0xE0) valid = second >= 0xA0;         // overlong
      else if (b == 0xED) valid = second <= 0x9F;    // surrogates
      else if (b == 0xF0) valid = second >= 0x90;    // overlong
      else if (b == 0xF4) valid = second <= 0x8F;    // above U+10FFFF
    }
    const char* piece = valid ? in.data() + at : kReplacement;
    size_t pieceLength = valid ? length : 3;
    if (n + pieceLength > ORA_COLUMN_TEXT_MAX) break;
    memcpy(out + n, piece, pieceLength);
    n += pieceLength;
    at += valid ? length : 1;
  }
  out[n] = '\0';
  return n;
}

int ORACreateTable(OracleChannel* c, DriverInitBlock* block) {
  char sql[2048];
  char* message = block->ErrorText;
  const size_t size = sizeof block->ErrorText;

  // 1-3: the SELECT tells an older layout (no SESSIONID) by its code alone.
  Format(sql, sizeof sql, sql_querySessionID, c->table);
  if (Prepare(c, sql) == OCI_ERROR) {
    ErrorText(c, message, size);
    OSLError(ORA_TITLE, "Check for old table: %s", message);
  }
  int32_t sessionID = 0;
  OCIDefine* define = nullptr;
  if (OCIDefineByPos(c->statement, &define, c->error, 1, &sessionID, 4, SQLT_INT, nullptr, nullptr, nullptr,
                     OCI_DEFAULT) == OCI_ERROR) {
    ErrorText(c, message, size);
    OSLError(ORA_TITLE, "Check for old table: %s", message);
  }
  if (Execute(c, OCI_DEFAULT) == OCI_ERROR) {
    sb4 code = 0;
    OCIErrorGet(c->error, 1, nullptr, &code, nullptr, 0, OCI_HTYPE_ERROR);
    if (code == OCI_CODE_INVALID_IDENTIFIER) {
      Format(sql, sizeof sql, sql_renameTable, c->table);
      if (Prepare(c, sql) == OCI_ERROR || Execute(c, OCI_DEFAULT) == OCI_ERROR) {
        ErrorText(c, message, size);
        OSLError(ORA_TITLE, "Rename table: %s", message);
      }
    }
  }
  // 4: issued in every case; an existing table of the current layout makes it
  // fail with the name-in-use error.
  Format(sql, sizeof sql, sql_createTable, c->table);
  if (Prepare(c, sql) == OCI_ERROR || Execute(c, OCI_DEFAULT) == OCI_ERROR) {
    ErrorText(c, message, size);
    OSLError(ORA_TITLE, "Create table %s", message);
    return 0;
  }
  return 1;
}

void* ORASQLExpireMonitor(void*) {
  // No rows are ever expired: the thread has no work.
  DriverMonitorEnded();
  return nullptr;
}

int ORAOpenSession(OracleChannel* c, DriverInitBlock* block) {
  void* h = nullptr;
  OCIInitialize(OCI_THREADED, nullptr, nullptr, nullptr, nullptr);
  if (!Succeeded(OCIEnvInit(&c->environment, OCI_DEFAULT, 0, nullptr)))
    return StepFailed(block, c, "OCIEnvCreate() ");
  if (!Succeeded(OCIHandleAlloc(c->environment, &h, OCI_HTYPE_ERROR, 0, nullptr)))
    return StepFailed(block, c, "OCIHandleAlloc(HTYPE_ERROR) ");
  c->error = static_cast<OCIError*>(h);
  if (!Succeeded(OCIHandleAlloc(c->environment, &h, OCI_HTYPE_SVCCTX, 0, nullptr)))
    return StepFailed(block, c, "OCIHandleAlloc(HTYPE_SVCCTX) ");
  c->service = static_cast<OCISvcCtx*>(h);
  if (!Succeeded(OCIHandleAlloc(c->environment, &h, OCI_HTYPE_STMT, 0, nullptr)))
    return StepFailed(block, c, "OCIHandleAlloc(HTYPE_STMT) failed", false);
  c->statement = static_cast<OCIStmt*>(h);
  if (!Succeeded(OCIHandleAlloc(c->environment, &h, OCI_HTYPE_SERVER, 0, nullptr)))
    return StepFailed(block, c, "OCIHandleAlloc(OCI_HTYPE_SERVER) failed", false);
  c->server = static_cast<OCIServer*>(h);
  if (!Succeeded(OCIServerAttach(c->server, c->error, T(c->connect), sb4(strlen(c->connect)), OCI_DEFAULT)))
    return StepFailed(block, c, "OCIServerAttach() ");
  if (!Succeeded(OCIAttrSet(c->service, OCI_HTYPE_SVCCTX, c->server, 0, OCI_ATTR_SERVER, c->error)))
    return StepFailed(block, c, "OCIAttrSet() ");
  if (!Succeeded(OCIHandleAlloc(c->environment, &h, OCI_HTYPE_SESSION, 0, nullptr)))
    return StepFailed(block, c, "OCIHandleAlloc(HTYPE_SESSION) ");
  c->session = static_cast<OCISession*>(h);
  if (!Succeeded(OCIAttrSet(c->session, OCI_HTYPE_SESSION, c->user, ub4(strlen(c->user)), OCI_ATTR_USERNAME,
                            c->error)))
    return StepFailed(block, c, "OCIAttrSet(USERNAME) ");
  if (!Succeeded(OCIAttrSet(c->session, OCI_HTYPE_SESSION, c->password, ub4(strlen(c->password)),
                            OCI_ATTR_PASSWORD, c->error)))
    return StepFailed(block, c, "OCIAttrSet(PASSWORD) ");
  if (!Succeeded(OCISessionBegin(c->service, c->error, c->session, OCI_CRED_RDBMS, OCI_DEFAULT)))
    return StepFailed(block, c, "OCISessionBegin() ");
  if (!Succeeded(OCIAttrSet(c->service, OCI_HTYPE_SVCCTX, c->session, 0, OCI_ATTR_SESSION, c->error)))
    return StepFailed(block, c, "OCIAttrSet(PASSWORD) ");
  ORACreateTable(c, block);
  char insert[1024];
  Format(insert, sizeof insert, sql_insert, c->table);
  if (!Succeeded(Prepare(c, insert))) return StepFailed(block, c, "OCIStmtPrepare() ");
  // The prepare above does not reach the server: the describe makes it check
  // the table, so that Init fails rather than the first event.
  if (!Succeeded(Execute(c, OCI_DESCRIBE_ONLY))) return StepFailed(block, c, "OCIStmtPrepare() ");
  block->ErrorText[0] = '\0';

  return 1;
}

int ORAInit(DriverInitBlock* block) {
  auto* c = DriverBeginInit<OracleChannel>(block);
  if (c == nullptr) return 0;
  ReadDefaultSettings();
  OSLCopyText(c->user, OracleUser);
  OSLCopyText(c->password, OraclePassword);
  OSLCopyText(c->connect, OracleDatabase);
  OSLCopyText(c->table, OracleTable);
  if (!DriverReadChannelConfiguration(block, c, ORAReadConfiguration)) return 0;
  // Registered before the session steps, so that a later failure leaves the
  // instance for the Shutdown that follows.
  if (!DriverRegisterChannel(block, c)) return 0;

  if (!ORAOpenSession(c, block)) return 0;

  DriverStartRunning(&ORASQLExpireMonitorRunning, ORASQLExpireMonitor, "ORASQLExpire");
  block->Capabilities |= DRIVER_CAP_MAX_DATA_SIZE;
  block->MaxDataSize = 2147483647;
  return 1;
}

int ORAProcessEvent(const EventRecord* event, OracleChannel* c) {
  DriverSetTGid();
  if (event == nullptr || c == nullptr) return 0;
  std::lock_guard<std::mutex> hold(c->lock);
  EventValues values;
  char text[512];
  for (int attempt = 0;; ++attempt) {
    if (BindEvent(c, event, values) != OCI_SUCCESS) {
      ErrorText(c, text, sizeof text);
      OSLError(ORA_TITLE, "OCIBindByPos() %s", text);
    } else {
      // A warning with the row committed is a success: retrying would store
      // the row twice.
      if (Succeeded(Execute(c, OCI_COMMIT_ON_SUCCESS))) return 1;
      ErrorText(c, text, sizeof text);
      OSLError(ORA_TITLE, "OCIStmtExecute() %s", text);
    }
    if (attempt == 1) return 0;
    Reconnect(c);
  }
}

namespace {

// The session ends and every handle is freed under the channel's lock; the
// password does not outlive the channel.
void ReleaseChannel(OracleChannel* c) {
  {
    std::lock_guard<std::mutex> hold(c->lock);
    if (c->service && c->error && c->session) OCISessionEnd(c->service, c->error, c->session, OCI_DEFAULT);
    if (c->server) OCIHandleFree(c->server, OCI_HTYPE_SERVER);
    if (c->service) OCIHandleFree(c->service, OCI_HTYPE_SVCCTX);
    if (c->error) OCIHandleFree(c->error, OCI_HTYPE_ERROR);
    if (c->session) OCIHandleFree(c->session, OCI_HTYPE_SESSION);
    if (c->environment) OCIHandleFree(c->environment, OCI_HTYPE_ENV);
    explicit_bzero(c->password, sizeof c->password);
  }
  DriverDelete(c);
}

}  // namespace

int ORAShutdown(OracleChannel* c) { return DriverShutdownChannel(c, ReleaseChannel); }
