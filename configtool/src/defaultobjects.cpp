// The default configuration objects and the logging-server object.
//
// Every creation goes on over existing objects, so a second configuration of
// the same server duplicates nothing and repairs the password and the links.
// Objects are named absolutely throughout: a container that cannot be found
// stops the routine rather than letting a relative name land elsewhere.
#include "defaultobjects.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <string>
#include <vector>

#include "directorylists.h"
#include "display.h"
#include "messages.h"
#include "names.h"
#include "serversecret.h"
#include "taudit/scrambled.h"
#include "taudit/serverpassword.h"
#include "toolstate.h"

namespace {

constexpr const char* DEFAULT_LOG_DIRECTORY = "/var/opt/brennick/taudit/logs";

struct AttributeValue {
  char Syntax;  // 'S' or 'D'
  const char* Name;
  std::string Value;
};

struct DefaultApplication {
  const char* ObjectName;
  const char* AppName;
  const char* AppID;
};

constexpr DefaultApplication DEFAULT_APPLICATIONS[] = {
    {"TAudit Instrumentation", "TessalAuditInst", "0001"},
    {"Quillon Instrumentation", "QuilInst", "000B"},
    {"Pellan Instrumentation", "PellanInst", "000A"},
};

// The work lists of one routine: the list every call reports on, and the
// attribute names and values of the object being created.
struct WorkLists {
  ValueListPtr List, Names, Values;
  explicit WorkLists(DXBContext context)
      : List(NewValueList(context)), Names(SharedValueList(List)), Values(SharedValueList(List)) {}
  explicit operator bool() const { return List && Names && Values; }
};

ConfigDisplay& Display() { return *Tool.Display; }

// Creates `name` with `attributes`; an object that exists already is left
// unchanged and counts as there. With a progress name, the result goes on a
// progress row. True when the object exists afterwards.
bool CreateObject(WorkLists& lists, const std::string& name, const char* className,
                  const std::vector<AttributeValue>& attributes, const char* progressName) {
  DXBFreeValues(lists.Names.get());
  DXBFreeValues(lists.Values.get());
  for (const AttributeValue& a : attributes) {
    DXBAddValue((std::string(1, a.Syntax) + a.Name).c_str(), lists.Names.get());
    DXBAddValue(a.Value.c_str(), lists.Values.get());
  }
  bool created = DXBCreateObject(name.c_str(), className, lists.Names.get(), lists.Values.get(), lists.List.get());
  bool exists = created || lists.List->LastError == DXB_ERR_ENTRY_ALREADY_EXISTS;
  if (progressName) Display().Item(progressName, MessageText(created ? MSG_CREATED : MSG_NOT_CREATED));
  if (!exists) NoteFailure(DirectoryFailure("Object " + name + " not created", lists.List->LastError));
  DXBFreeValues(lists.Names.get());
  DXBFreeValues(lists.Values.get());
  return exists;
}

void CreateApplications(WorkLists& lists, const std::string& container) {
  for (const DefaultApplication& app : DEFAULT_APPLICATIONS)
    CreateObject(lists, container + "\\" + app.ObjectName, "TAuditLogApp",
                 {{'S', "TAuditAppName", app.AppName}, {'S', "TAuditAppID", app.AppID}}, app.ObjectName);
}

void CreateFileChannel(WorkLists& lists, const std::string& channels) {
  CreateObject(lists, channels + "\\File", "TAuditFile",
               {{'S', "TAuditDriverName", "chvfile"},
                {'S', "TAuditFileLogDir", DEFAULT_LOG_DIRECTORY},
                {'S', "TAuditFileMaxAge", "86400"},
                {'S', "TAuditFileMaxSize", "1048576"}},
               "File");
}

// The MySQL channel with the settings given; the password only as its
// ScrambledPassword keyed with the user name.
void CreateMySQLChannel(WorkLists& lists, const std::string& channels, bool withExpiry) {
  const MySQLSettings& m = Tool.MySQL;
  std::vector<AttributeValue> attributes = {{'S', "TAuditDriverName", "chvmsql"}};
  if (!m.Host.empty()) attributes.push_back({'S', "TAuditSQLHost", m.Host});
  if (!m.User.empty()) attributes.push_back({'S', "TAuditSQLUser", m.User});
  if (!m.Password.empty()) {
    char scrambled[SCRAMBLED_FIELD_BYTES];
    if (DoBase64(m.User.c_str(), m.Password.c_str(), scrambled, sizeof scrambled) > 0)
      attributes.push_back({'S', "TAuditSQLPassword", scrambled});
    else
      NoteFailure(m.User.empty() ? "The MySQL password is not stored: it needs a MySQL user"
                                 : "The MySQL password is not stored: user or password longer than 188 characters");
    OPENSSL_cleanse(scrambled, sizeof scrambled);
  }
  if (!m.Database.empty()) attributes.push_back({'S', "TAuditSQLDatabase", m.Database});
  attributes.push_back({'S', "TAuditSQLTable", m.Table.empty() ? std::string("log") : m.Table});
  if (withExpiry) {
    attributes.push_back({'S', "TAuditSQLExpireSQL", "Delete from $l where ClientTimestamp<(unix_timestamp()-42300);"});
    attributes.push_back({'S', "TAuditExpireConfig", "0"});
  }
  CreateObject(lists, channels + "\\MySQL", "TAuditMySQL", attributes, "MySQL");
  for (AttributeValue& a : attributes) WipeText(a.Value);
}

bool MySQLIsLoggingChannel() { return Tool.Channels.MySQL && !Tool.MySQL.Host.empty(); }

// Writes `value` as the only value of a name attribute of `object`.
bool WriteLink(WorkLists& lists, const std::string& object, const char* attribute, const std::string& value) {
  DXBFreeValues(lists.Values.get());
  DXBAddValue(value.c_str(), lists.Values.get());
  bool written = DXBWriteDN(object.c_str(), attribute, lists.Values.get());
  if (!written)
    NoteFailure(DirectoryFailure(std::string(attribute) + " not written on " + object, lists.Values->LastError));
  DXBFreeValues(lists.Values.get());
  return written;
}

// The password tessald derives from the identifier, the tree name and the
// server secret (made now when this installation has none).
void SetServerPassword(WorkLists& lists, const std::string& server, const uint8_t identifier[MD5_DIGEST_BYTES]) {
  std::string error;
  const char* secretPath = ServerSecretPath();
  if (!EnsureServerSecret(secretPath, &error)) {
    NoteFailure("The logging server's password is not set: " + error);
    return;
  }
  char password[SERVER_PASSWORD_BYTES];
  if (!DeriveServerPassword(identifier, Tool.TreeName, password, secretPath)) {
    NoteFailure("The logging server's password is not set: the server secret " + std::string(secretPath) +
                " cannot be read or has an unusable size");
    return;
  }
  // A password that is right already stays, so that a second run changes nothing.
  if (!DXBVerifyPassword(server.c_str(), password, lists.List.get()) &&
      !DXBChangePasswordEx(server.c_str(), nullptr, password, lists.List.get()))
    NoteFailure(DirectoryFailure("The password of " + server + " is not set", lists.List->LastError));
  OPENSSL_cleanse(password, sizeof password);
}

void Grant(bool granted, const DXBValueStruct* list, const std::string& what) {
  if (!granted) NoteFailure(DirectoryFailure("Rights not granted: " + what, list->LastError));
}

void GrantRights(WorkLists& lists, const std::string& server) {
  DXBValueStruct* list = lists.List.get();
  const char* l = server.c_str();
  Grant(DXBGrantObjectRights(l, l, 1, 0, 0, 0, 0, list), list, "browse " + server);
  Grant(DXBGrantAttributeRights(l, nullptr, l, 1, 0, 0, list), list, "read " + server);
  Grant(DXBGrantAttributeRights(l, "TAuditSNMPDescription", l, 1, 1, 0, list), list,
        "TAuditSNMPDescription of " + server);
  if (Tool.Layout != ConfigLayout::Default) return;
  const std::string services = AbsoluteName(LOGGING_SERVICES);
  Grant(DXBGrantObjectRights(services.c_str(), l, 1, 0, 0, 0, 0, list), list, "browse " + services);
  Grant(DXBGrantAttributeRights(services.c_str(), nullptr, l, 1, 0, 0, list), list, "read " + services);
}

struct OptionalChannel {
  bool ChannelSwitches::*Switch;
  const char* ObjectName;
  const char* ClassName;
  const char* DriverName;
};

constexpr OptionalChannel OPTIONAL_CHANNELS[] = {
    {&ChannelSwitches::Oracle, "Oracle", "TAuditOracle", "chvora"},
    {&ChannelSwitches::SNMP, "SNMP", "TAuditSNMP", "chvsnmp"},
    {&ChannelSwitches::Java, "Java Interface", "TAuditJava", "chvjava"},
    {&ChannelSwitches::SMTP, "SMTP", "TAuditSMTP", "chvsmtp"},
    {&ChannelSwitches::Syslog, "Syslog", "TAuditSyslog", "chvsyslg"},
    {&ChannelSwitches::CVR, "Critical Value Reset", "TAuditCVR", "chvcvr"},
};

// The custom layout's containers, applications and channels under the
// logging-server object.
void CreateServerContents(WorkLists& lists, const std::string& server) {
  const std::string notifications = server + "\\Notifications";
  const std::string channels = server + "\\Channels";
  const std::string applications = server + "\\Applications";
  CreateObject(lists, notifications, "TAuditFilterContainer", {}, "Notifications");
  CreateObject(lists, channels, "TAuditChannelContainer", {}, "Channels");
  CreateObject(lists, applications, "TAuditLogAppContainer", {}, "Applications");
  WriteLink(lists, server, "TAuditChannelContainers", channels);
  WriteLink(lists, server, "TAuditFilterContainers", notifications);
  WriteLink(lists, server, "TAuditAppContainers", applications);
  CreateApplications(lists, applications);
  CreateFileChannel(lists, channels);
  if (Tool.Channels.MySQL) CreateMySQLChannel(lists, channels, false);
  for (const OptionalChannel& c : OPTIONAL_CHANNELS)
    if (Tool.Channels.*c.Switch)
      CreateObject(lists, channels + "\\" + c.ObjectName, c.ClassName, {{'S', "TAuditDriverName", c.DriverName}},
                   c.ObjectName);
}

}  // namespace

std::string ComputeServerIdentifier(std::string_view shortName, std::string_view treeName,
                                    uint8_t digest[MD5_DIGEST_BYTES]) {
  MD5State state;
  MD5Reset(&state);
  MD5AddData(&state, shortName.data(), uint32_t(shortName.size()));
  MD5AddData(&state, "\\", 1);
  MD5AddData(&state, treeName.data(), uint32_t(treeName.size()));
  uint8_t bytes[MD5_DIGEST_BYTES];
  MD5GetDigest(bytes, &state);
  char hex[2 * MD5_DIGEST_BYTES + 1];
  MD5DigestToHex(bytes, hex);
  if (digest) std::copy(bytes, bytes + MD5_DIGEST_BYTES, digest);
  return hex;
}

void CreateDefaultObjects() {
  WorkLists lists(Tool.Directory);
  if (!lists) {
    NoteFailure("No directory value list for the default objects");
    return;
  }
  const std::string services = AbsoluteName(LOGGING_SERVICES);
  CreateObject(lists, services, "TAuditServices", {}, nullptr);
  CreateObject(lists, services + "\\Channels", "TAuditChannelContainer", {}, nullptr);
  CreateObject(lists, services + "\\Notifications", "TAuditFilterContainer", {}, nullptr);
  CreateObject(lists, services + "\\Applications", "TAuditLogAppContainer", {}, nullptr);
  CreateApplications(lists, services + "\\Applications");
  CreateFileChannel(lists, services + "\\Channels");
  if (MySQLIsLoggingChannel()) CreateMySQLChannel(lists, services + "\\Channels", true);
}

int CreateLoggingServer(const char* containerName) {
  WorkLists lists(Tool.Directory);
  if (!lists) {
    NoteFailure("No directory value list for the logging server");
    return 1;
  }
  if (Tool.LoggingServerName.empty()) {
    NoteFailure("The logging server needs a name");
    return 1;
  }
  const bool defaultLayout = Tool.Layout == ConfigLayout::Default;
  std::string container = defaultLayout      ? AbsoluteName(LOGGING_SERVICES)
                          : containerName     ? AbsoluteName(containerName)
                                              : ParentName(Tool.ServerObjectName);
  if (!DXBSetValueStructContext(container.c_str(), lists.List.get())) {
    NoteFailure(DirectoryFailure("The container " + container + " of the logging server cannot be used",
                                 lists.List->LastError));
    return 1;
  }

  uint8_t identifierBytes[MD5_DIGEST_BYTES];
  const std::string identifier = ComputeServerIdentifier(Tool.LoggingServerName, Tool.TreeName, identifierBytes);
  const std::string server = container + "\\" + Tool.LoggingServerName;
  const std::string services = AbsoluteName(LOGGING_SERVICES);
  std::vector<AttributeValue> attributes = {
      {'D', "TAuditHost", Tool.ServerObjectName},
      {'S', "TAuditNLSDirectory", "/opt/brennick/taudit/nls"},
      {'S', "TAuditTmpDirectory", "/var/opt/brennick/taudit/cache"},
      {'S', "TAuditBinDirectory", "/opt/brennick/taudit"},
      {'S', "TAuditEventCacheMin", "10240"},
      {'S', "TAuditEventCacheNormal", "20480"},
      {'S', "TAuditEventCacheMax", "40960"},
      {'S', "TAuditEventCacheRetries", "20"},
      {'S', "TAuditEventCacheDelay", "200"},
      {'S', "TAuditEventCacheBlockDelay", "1500"},
      {'S', "TAuditIdentifier", identifier}};
  if (defaultLayout) {
    attributes.push_back({'D', "TAuditChannelContainers", services + "\\Channels"});
    attributes.push_back({'D', "TAuditFilterContainers", services + "\\Notifications"});
    attributes.push_back({'D', "TAuditAppContainers", services + "\\Applications"});
  }
  CreateObject(lists, server, "TAuditServer", attributes, Tool.LoggingServerName.c_str());
  // Nothing below may point at an object that is not there.
  if (!DXBIsObject(server.c_str(), lists.List.get())) return 1;
  DXBSetValueStructContext(server.c_str(), lists.List.get());

  SetServerPassword(lists, server, identifierBytes);
  OPENSSL_cleanse(identifierBytes, sizeof identifierBytes);
  if (!defaultLayout) CreateServerContents(lists, server);

  Display().ProgressText(1, MessageText(MSG_CREATING_LINKS));
  GrantRights(lists, server);

  const std::string channels = defaultLayout ? services + "\\Channels" : server + "\\Channels";
  const std::string loggingChannel = channels + (MySQLIsLoggingChannel() ? "\\MySQL" : "\\File");
  bool linked = WriteLink(lists, server, "TAuditChannel", loggingChannel);
  Display().ProgressText(3, MessageText(linked ? MSG_LINKS_CREATED : MSG_LINKS_NOT_CREATED));
  linked = WriteLink(lists, Tool.ServerObjectName, "TAuditLoggingServer", server);
  Display().ProgressText(3, MessageText(linked ? MSG_SERVER_LINK_CREATED : MSG_SERVER_LINK_NOT_CREATED));
  return 1;
}
