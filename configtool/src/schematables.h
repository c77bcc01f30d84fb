// The system's directory schema as constant data: every attribute and class
// of the TAudit schema, the directory's own attributes it adds to two of its
// classes, and the directory's own server class that receives two of ours.
//
// tesscfg defines, adds and removes the schema from these tables in table
// order; every other program only reads objects of this schema by name. An
// attribute becomes an optional attribute of each class whose ClassBit lies in
// its ClassMask.
#pragma once

#include <stdint.h>

#include <array>
#include <string_view>

// Flag bits of an attribute row, handed to DXBDefineAttribute masked.
constexpr uint32_t ATTRIBUTE_FLAG_IMMEDIATE = 0x1;    // fifth argument (0 or 1)
constexpr uint32_t ATTRIBUTE_FLAG_PUBLIC_READ = 0x2;  // sixth argument (0 or 2): read before login

constexpr char SYNTAX_TEXT = 'S';
constexpr char SYNTAX_NAME = 'D';

struct AttributeRow {
  const char* Name;
  char Syntax;        // SYNTAX_TEXT or SYNTAX_NAME
  int Fourth;         // fourth argument of the definition: single-valued
  uint32_t Flags;     // ATTRIBUTE_FLAG_*
  uint32_t ClassMask; // the classes it is added to
  const char* ObjectID;  // nullptr for the directory's own attributes
};

constexpr unsigned CLASS_LIST_ENTRIES = 8;  // containment and mandatory lists
constexpr unsigned CLASS_LIST_NAME_CHARS = 63;

struct ClassRow {
  const char* Name;
  const char* SuperClass;  // nullptr: a class of the directory itself, never defined or removed
  std::array<const char*, CLASS_LIST_ENTRIES> Containment;  // unused entries nullptr
  const char* NamingAttribute;                               // nullptr: none
  std::array<const char*, CLASS_LIST_ENTRIES> Mandatory;     // unused entries nullptr
  int ContainerFlag;
  uint32_t ClassBit;
  const char* ObjectID;  // nullptr: none
};

#define TAUDIT_OID_ATTRIBUTE(n) "2.16.840.1.417302.1.347.4." #n
#define TAUDIT_OID_CLASS(n) "2.16.840.1.417302.1.347.6." #n

namespace schema_detail {
constexpr uint32_t F = ATTRIBUTE_FLAG_IMMEDIATE;
constexpr uint32_t FP = ATTRIBUTE_FLAG_IMMEDIATE | ATTRIBUTE_FLAG_PUBLIC_READ;
constexpr char S = SYNTAX_TEXT;
constexpr char D = SYNTAX_NAME;
}  // namespace schema_detail

// clang-format off
inline constexpr std::array<AttributeRow, 88> AttributeTable = {{
  {"TAuditConfiguration",          schema_detail::S, 0, schema_detail::F,  0x1BD,      TAUDIT_OID_ATTRIBUTE(1)},
  {"TAuditDisabled",               schema_detail::S, 0, schema_detail::F,  0x1BD,      TAUDIT_OID_ATTRIBUTE(77)},
  {"TAuditConfigVersion",          schema_detail::S, 0, schema_detail::F,  0x1BD,      TAUDIT_OID_ATTRIBUTE(78)},
  {"TAuditLanguage",               schema_detail::S, 0, schema_detail::F,  0x1BD,      TAUDIT_OID_ATTRIBUTE(82)},
  {"TAuditInstrumentation",        schema_detail::S, 0, schema_detail::F,  0x40000000, TAUDIT_OID_ATTRIBUTE(79)},
  {"TAuditLoggingServer",          schema_detail::D, 0, schema_detail::FP, 0x40000000, TAUDIT_OID_ATTRIBUTE(2)},
  {"TAuditHost",                   schema_detail::D, 0, schema_detail::F,  0x1,        TAUDIT_OID_ATTRIBUTE(3)},
  {"TAuditIdentifier",             schema_detail::S, 0, schema_detail::FP, 0x1,        TAUDIT_OID_ATTRIBUTE(4)},
  {"TAuditEventCacheMin",          schema_detail::S, 0, schema_detail::F,  0x1,        TAUDIT_OID_ATTRIBUTE(5)},
  {"TAuditEventCacheNormal",       schema_detail::S, 0, schema_detail::F,  0x1,        TAUDIT_OID_ATTRIBUTE(6)},
  {"TAuditEventCacheMax",          schema_detail::S, 0, schema_detail::F,  0x1,        TAUDIT_OID_ATTRIBUTE(7)},
  {"TAuditEventCacheRetries",      schema_detail::S, 0, schema_detail::F,  0x1,        TAUDIT_OID_ATTRIBUTE(8)},
  {"TAuditEventCacheDelay",        schema_detail::S, 0, schema_detail::F,  0x1,        TAUDIT_OID_ATTRIBUTE(9)},
  {"TAuditEventCacheBlockDelay",   schema_detail::S, 0, schema_detail::F,  0x1,        TAUDIT_OID_ATTRIBUTE(10)},
  {"TAuditChannel",                schema_detail::D, 0, schema_detail::F,  0x121,      TAUDIT_OID_ATTRIBUTE(47)},
  {"TAuditDriverDirectory",        schema_detail::S, 0, schema_detail::F,  0x1,        TAUDIT_OID_ATTRIBUTE(12)},
  {"TAuditSNMPDescription",        schema_detail::S, 1, schema_detail::F,  0x1,        TAUDIT_OID_ATTRIBUTE(13)},
  {"TAuditSNMPOrganization",       schema_detail::S, 0, schema_detail::F,  0x1,        TAUDIT_OID_ATTRIBUTE(14)},
  {"TAuditSNMPLocation",           schema_detail::S, 0, schema_detail::F,  0x1,        TAUDIT_OID_ATTRIBUTE(15)},
  {"TAuditSNMPContact",            schema_detail::S, 0, schema_detail::F,  0x1,        TAUDIT_OID_ATTRIBUTE(16)},
  {"TAuditSNMPName",               schema_detail::S, 0, schema_detail::F,  0x1,        TAUDIT_OID_ATTRIBUTE(17)},
  {"TAuditNLSDirectory",           schema_detail::S, 0, schema_detail::F,  0x1,        TAUDIT_OID_ATTRIBUTE(18)},
  {"TAuditBinDirectory",           schema_detail::S, 0, schema_detail::F,  0x1,        TAUDIT_OID_ATTRIBUTE(19)},
  {"TAuditTmpDirectory",           schema_detail::S, 0, schema_detail::F,  0x1,        TAUDIT_OID_ATTRIBUTE(20)},
  {"TAuditAppContainers",          schema_detail::D, 0, schema_detail::F,  0x1,        TAUDIT_OID_ATTRIBUTE(21)},
  {"TAuditChannelContainers",      schema_detail::D, 0, schema_detail::F,  0x1,        TAUDIT_OID_ATTRIBUTE(23)},
  {"TAuditFilterContainers",       schema_detail::D, 0, schema_detail::F,  0x1,        TAUDIT_OID_ATTRIBUTE(24)},
  {"TAuditCertificate",            schema_detail::S, 0, schema_detail::F,  0x1,        TAUDIT_OID_ATTRIBUTE(75)},
  {"TAuditPrivateKey",             schema_detail::S, 0, schema_detail::F,  0x1,        TAUDIT_OID_ATTRIBUTE(76)},
  {"TAuditAnonymousPassword",      schema_detail::S, 0, schema_detail::F,  0x1,        TAUDIT_OID_ATTRIBUTE(25)},
  {"TAuditDriverName",             schema_detail::S, 0, schema_detail::F,  0x8,        TAUDIT_OID_ATTRIBUTE(26)},
  {"TAuditDriverArguments",        schema_detail::S, 0, schema_detail::F,  0x8,        TAUDIT_OID_ATTRIBUTE(27)},
  {"TAuditDriverStatus",           schema_detail::S, 0, schema_detail::F,  0x8,        TAUDIT_OID_ATTRIBUTE(28)},
  {"TAuditExpireConfig",           schema_detail::S, 0, schema_detail::F,  0x8,        TAUDIT_OID_ATTRIBUTE(29)},
  {"TAuditFilter",                 schema_detail::S, 0, schema_detail::F,  0x121,      TAUDIT_OID_ATTRIBUTE(46)},
  {"TAuditAppName",                schema_detail::S, 0, schema_detail::F,  0x100,      TAUDIT_OID_ATTRIBUTE(30)},
  // No arc of the published list belongs to TAuditAppID; 11 is one no other row uses.
  {"TAuditAppID",                  schema_detail::S, 0, schema_detail::F,  0x100,      TAUDIT_OID_ATTRIBUTE(11)},
  {"TAuditAppSchemaEn",            schema_detail::S, 0, schema_detail::F,  0x100,      TAUDIT_OID_ATTRIBUTE(84)},
  {"TAuditAppSchemaPt",            schema_detail::S, 0, schema_detail::F,  0x100,      TAUDIT_OID_ATTRIBUTE(85)},
  {"TAuditAppSchemaFr",            schema_detail::S, 0, schema_detail::F,  0x100,      TAUDIT_OID_ATTRIBUTE(86)},
  {"TAuditAppSchemaIt",            schema_detail::S, 0, schema_detail::F,  0x100,      TAUDIT_OID_ATTRIBUTE(87)},
  {"TAuditAppSchemaDe",            schema_detail::S, 0, schema_detail::F,  0x100,      TAUDIT_OID_ATTRIBUTE(88)},
  {"TAuditAppSchemaEs",            schema_detail::S, 0, schema_detail::F,  0x100,      TAUDIT_OID_ATTRIBUTE(89)},
  {"TAuditAppSchemaRu",            schema_detail::S, 0, schema_detail::F,  0x100,      TAUDIT_OID_ATTRIBUTE(90)},
  {"TAuditCredentials",            schema_detail::S, 0, schema_detail::F,  0x100,      TAUDIT_OID_ATTRIBUTE(31)},
  {"TAuditCacheDirectory",         schema_detail::S, 0, schema_detail::F,  0x380,      TAUDIT_OID_ATTRIBUTE(32)},
  {"TAuditCachePort",              schema_detail::S, 0, schema_detail::F,  0x380,      TAUDIT_OID_ATTRIBUTE(33)},
  {"TAuditCacheReconnectInterval", schema_detail::S, 0, schema_detail::F,  0x380,      TAUDIT_OID_ATTRIBUTE(34)},
  {"TAuditCacheSecure",            schema_detail::S, 0, schema_detail::F,  0x380,      TAUDIT_OID_ATTRIBUTE(35)},
  {"TAuditResMonMethod",           schema_detail::S, 0, schema_detail::F,  0x380,      TAUDIT_OID_ATTRIBUTE(36)},
  {"TAuditResMonHost",             schema_detail::S, 0, schema_detail::F,  0x380,      TAUDIT_OID_ATTRIBUTE(37)},
  {"TAuditResMonFrom",             schema_detail::S, 0, schema_detail::F,  0x380,      TAUDIT_OID_ATTRIBUTE(38)},
  {"TAuditResMonTo",               schema_detail::S, 0, schema_detail::F,  0x380,      TAUDIT_OID_ATTRIBUTE(39)},
  {"TAuditResMonSubject",          schema_detail::S, 0, schema_detail::F,  0x380,      TAUDIT_OID_ATTRIBUTE(40)},
  {"TAuditResMonID",               schema_detail::S, 0, schema_detail::F,  0x380,      TAUDIT_OID_ATTRIBUTE(41)},
  {"TAuditResMonBody",             schema_detail::S, 0, schema_detail::F,  0x380,      TAUDIT_OID_ATTRIBUTE(42)},
  {"TAuditMonitorRead",            schema_detail::D, 0, schema_detail::F,  0x181,      TAUDIT_OID_ATTRIBUTE(43)},
  {"TAuditMonitorControl",         schema_detail::D, 0, schema_detail::F,  0x181,      TAUDIT_OID_ATTRIBUTE(44)},
  {"TAuditNotifyControl",          schema_detail::D, 0, schema_detail::F,  0x181,      TAUDIT_OID_ATTRIBUTE(45)},
  {"TAuditFileLogDir",             schema_detail::S, 0, schema_detail::F,  0x800,      TAUDIT_OID_ATTRIBUTE(48)},
  {"TAuditFileMaxAge",             schema_detail::S, 0, schema_detail::F,  0x800,      TAUDIT_OID_ATTRIBUTE(49)},
  {"TAuditFileMaxSize",            schema_detail::S, 0, schema_detail::F,  0x800,      TAUDIT_OID_ATTRIBUTE(50)},
  {"TAuditSQLHost",                schema_detail::S, 0, schema_detail::F,  0x1400,     TAUDIT_OID_ATTRIBUTE(51)},
  {"TAuditSQLUser",                schema_detail::S, 0, schema_detail::F,  0x1400,     TAUDIT_OID_ATTRIBUTE(52)},
  {"TAuditSQLPassword",            schema_detail::S, 0, schema_detail::F,  0x1400,     TAUDIT_OID_ATTRIBUTE(53)},
  {"TAuditSQLDatabase",            schema_detail::S, 0, schema_detail::F,  0x1400,     TAUDIT_OID_ATTRIBUTE(54)},
  {"TAuditSQLTable",               schema_detail::S, 0, schema_detail::F,  0x1400,     TAUDIT_OID_ATTRIBUTE(55)},
  {"TAuditSQLCreateSQL",           schema_detail::S, 0, schema_detail::F,  0x1400,     TAUDIT_OID_ATTRIBUTE(56)},
  {"TAuditSQLExpireSQL",           schema_detail::S, 0, schema_detail::F,  0x1400,     TAUDIT_OID_ATTRIBUTE(57)},
  {"TAuditSMTPOptions",            schema_detail::S, 0, schema_detail::F,  0x4000,     TAUDIT_OID_ATTRIBUTE(58)},
  {"TAuditSMTPHost",               schema_detail::S, 0, schema_detail::F,  0x4000,     TAUDIT_OID_ATTRIBUTE(59)},
  {"TAuditSMTPUser",               schema_detail::S, 0, schema_detail::F,  0x4000,     TAUDIT_OID_ATTRIBUTE(60)},
  {"TAuditSMTPPassword",           schema_detail::S, 0, schema_detail::F,  0x4000,     TAUDIT_OID_ATTRIBUTE(61)},
  {"TAuditSMTPSender",             schema_detail::S, 0, schema_detail::F,  0x4000,     TAUDIT_OID_ATTRIBUTE(62)},
  {"TAuditSMTPRecipient",          schema_detail::S, 0, schema_detail::F,  0x4000,     TAUDIT_OID_ATTRIBUTE(63)},
  {"TAuditSMTPSubject",            schema_detail::S, 0, schema_detail::F,  0x4000,     TAUDIT_OID_ATTRIBUTE(64)},
  {"TAuditSMTPMessage",            schema_detail::S, 0, schema_detail::F,  0x4000,     TAUDIT_OID_ATTRIBUTE(65)},
  {"TAuditSyslogFacility",         schema_detail::S, 0, schema_detail::F,  0x2000,     TAUDIT_OID_ATTRIBUTE(66)},
  {"TAuditSyslogTarget",           schema_detail::S, 0, schema_detail::F,  0x2000,     TAUDIT_OID_ATTRIBUTE(81)},
  {"TAuditCVRObject",              schema_detail::D, 0, schema_detail::F,  0x10000,    TAUDIT_OID_ATTRIBUTE(67)},
  {"TAuditCVRCredentials",         schema_detail::S, 0, schema_detail::F,  0x10000,    TAUDIT_OID_ATTRIBUTE(68)},
  {"TAuditCVRResetList",           schema_detail::S, 0, schema_detail::F,  0x10000,    TAUDIT_OID_ATTRIBUTE(69)},
  {"TAuditJavaPath",               schema_detail::S, 0, schema_detail::F,  0x8000,     TAUDIT_OID_ATTRIBUTE(70)},
  {"TAuditJavaDriver",             schema_detail::S, 0, schema_detail::F,  0x8000,     TAUDIT_OID_ATTRIBUTE(71)},
  {"TAuditSNMPTarget",             schema_detail::S, 0, schema_detail::F,  0x20000,    TAUDIT_OID_ATTRIBUTE(72)},
  {"TAuditSNMPTrapOID",            schema_detail::S, 0, schema_detail::F,  0x20000,    TAUDIT_OID_ATTRIBUTE(73)},
  {"TAuditSNMPMessage",            schema_detail::S, 0, schema_detail::F,  0x20000,    TAUDIT_OID_ATTRIBUTE(74)},
  {"TAuditSNMPCommunity",          schema_detail::S, 0, schema_detail::F,  0x20000,    TAUDIT_OID_ATTRIBUTE(80)},
}};

// The directory's own attributes that two of our classes (TAuditServer,
// TAuditLogApp) receive; never defined or removed by the system.
inline constexpr std::array<AttributeRow, 4> SystemAttributeTable = {{
  {"Private Key",             schema_detail::S, 1, schema_detail::F, 0x101, nullptr},
  {"Public Key",              schema_detail::S, 1, schema_detail::F, 0x101, nullptr},
  {"Login Intruder Address",  schema_detail::S, 1, schema_detail::F, 0x101, nullptr},
  {"Login Intruder Attempts", schema_detail::S, 1, schema_detail::F, 0x101, nullptr},
}};

#define TAUDIT_PLACES "Country", "Locality", "Organization", "Organizational Unit"
inline constexpr std::array<ClassRow, 18> ClassTable = {{
  {"TAuditServices",         "Top", {"Top"}, "O", {"O"}, 1, 0x2, TAUDIT_OID_CLASS(16)},
  {"TAuditServer",           "Top", {"TAuditServices", TAUDIT_PLACES}, "OU", {"OU"}, 1, 0x1, TAUDIT_OID_CLASS(1)},
  {"TAuditLogAppContainer",  "Top", {"TAuditServices", "TAuditServer", TAUDIT_PLACES}, "OU", {"OU"}, 1, 0x80, TAUDIT_OID_CLASS(3)},
  {"TAuditFilterContainer",  "Top", {"TAuditServices", "TAuditServer", TAUDIT_PLACES}, "OU", {"OU"}, 1, 0x10, TAUDIT_OID_CLASS(4)},
  {"TAuditChannelContainer", "Top", {"TAuditServices", "TAuditServer", TAUDIT_PLACES}, "OU", {"OU"}, 1, 0x4, TAUDIT_OID_CLASS(2)},
  {"TAuditLogApp",           "Top", {"TAuditLogAppContainer"}, "CN", {"CN"}, 0, 0x100, TAUDIT_OID_CLASS(6)},
  {"TAuditFilter",           "Top", {"TAuditFilterContainer"}, "CN", {"CN"}, 0, 0x20, TAUDIT_OID_CLASS(7)},
  {"TAuditHeartbeat",        "Top", {"TAuditFilterContainer"}, "CN", {"CN"}, 0, 0x20, TAUDIT_OID_CLASS(17)},
  {"TAuditChannel",          "Top", {"TAuditChannelContainer"}, "CN", {"CN"}, 0, 0x8, TAUDIT_OID_CLASS(5)},
  // The channel classes take containment, naming and mandatory lists from TAuditChannel.
  {"TAuditMySQL",            "TAuditChannel", {}, nullptr, {}, 0, 0x400,   TAUDIT_OID_CLASS(8)},
  {"TAuditFile",             "TAuditChannel", {}, nullptr, {}, 0, 0x800,   TAUDIT_OID_CLASS(10)},
  {"TAuditOracle",           "TAuditChannel", {}, nullptr, {}, 0, 0x1000,  TAUDIT_OID_CLASS(9)},
  {"TAuditSyslog",           "TAuditChannel", {}, nullptr, {}, 0, 0x2000,  TAUDIT_OID_CLASS(11)},
  {"TAuditSMTP",             "TAuditChannel", {}, nullptr, {}, 0, 0x4000,  TAUDIT_OID_CLASS(12)},
  {"TAuditJava",             "TAuditChannel", {}, nullptr, {}, 0, 0x8000,  TAUDIT_OID_CLASS(13)},
  {"TAuditCVR",              "TAuditChannel", {}, nullptr, {}, 0, 0x10000, TAUDIT_OID_CLASS(15)},
  {"TAuditSNMP",             "TAuditChannel", {}, nullptr, {}, 0, 0x20000, TAUDIT_OID_CLASS(14)},
  // The directory server's own object: it only receives attributes.
  {"ZCP Server",             nullptr, {}, nullptr, {}, 0, 0x40000000, nullptr},
}};
#undef TAUDIT_PLACES
// clang-format on

// Classes and attributes of earlier versions that the removal takes out
// before anything else; none in this version.
inline constexpr std::array<ClassRow, 0> RetiredClassTable = {};
inline constexpr std::array<AttributeRow, 0> RetiredAttributeTable = {};

// True when the attribute row is added to the class row.
constexpr bool AttributeBelongsToClass(const AttributeRow& attribute, const ClassRow& cls) {
  return (attribute.ClassMask & cls.ClassBit) != 0;
}

namespace schema_detail {
// A plain loop: clang 14 cannot evaluate the library's compare here.
constexpr bool SameText(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}
constexpr bool UniqueObjectIDs() {
  for (size_t i = 0; i < AttributeTable.size(); ++i)
    for (size_t j = i + 1; j < AttributeTable.size(); ++j)
      if (SameText(AttributeTable[i].ObjectID, AttributeTable[j].ObjectID)) return false;
  for (size_t i = 0; i + 1 < ClassTable.size(); ++i)
    for (size_t j = i + 1; j + 1 < ClassTable.size(); ++j)
      if (SameText(ClassTable[i].ObjectID, ClassTable[j].ObjectID)) return false;
  return true;
}
constexpr bool ListNamesFit() {
  for (const ClassRow& row : ClassTable)
    for (unsigned k = 0; k < CLASS_LIST_ENTRIES; ++k) {
      if (row.Containment[k] && std::string_view(row.Containment[k]).size() > CLASS_LIST_NAME_CHARS) return false;
      if (row.Mandatory[k] && std::string_view(row.Mandatory[k]).size() > CLASS_LIST_NAME_CHARS) return false;
    }
  return true;
}
}  // namespace schema_detail

static_assert(schema_detail::UniqueObjectIDs(), "two schema rows share an object identifier");
static_assert(schema_detail::ListNamesFit(), "a containment or mandatory name is too long");
