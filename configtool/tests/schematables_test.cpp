// The schema tables as published: which classes each attribute reaches,
// the definition flags, the object identifiers.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "schematables.h"

namespace {

std::set<std::string> ClassesReachedBy(const AttributeRow& attribute) {
  std::set<std::string> classes;
  for (const ClassRow& cls : ClassTable)
    if (AttributeBelongsToClass(attribute, cls)) classes.insert(cls.Name);
  return classes;
}

const std::set<std::string> kChannelClasses = {"TAuditMySQL", "TAuditFile", "TAuditOracle", "TAuditSyslog",
                                               "TAuditSMTP",  "TAuditJava", "TAuditCVR",    "TAuditSNMP"};

// The published table of class masks and the classes each reaches.
struct MaskReach {
  uint32_t Mask;
  std::set<std::string> Classes;
};
const MaskReach kClassMaskReach[] = {
    {0x1BD,
     {"TAuditServer", "TAuditLogAppContainer", "TAuditFilterContainer", "TAuditChannelContainer", "TAuditChannel",
      "TAuditFilter", "TAuditHeartbeat", "TAuditLogApp"}},
    {0x40000000, {"ZCP Server"}},
    {0x1, {"TAuditServer"}},
    {0x121, {"TAuditServer", "TAuditFilter", "TAuditHeartbeat", "TAuditLogApp"}},
    {0x8, {"TAuditChannel"}},
    {0x100, {"TAuditLogApp"}},
    {0x380, {"TAuditLogAppContainer", "TAuditLogApp"}},
    {0x181, {"TAuditServer", "TAuditLogAppContainer", "TAuditLogApp"}},
    {0x800, {"TAuditFile"}},
    {0x1400, {"TAuditMySQL", "TAuditOracle"}},
    {0x4000, {"TAuditSMTP"}},
    {0x2000, {"TAuditSyslog"}},
    {0x10000, {"TAuditCVR"}},
    {0x8000, {"TAuditJava"}},
    {0x20000, {"TAuditSNMP"}},
    {0x101, {"TAuditServer", "TAuditLogApp"}},  // the system attributes
};

TEST(ClassMaskReach, EveryMaskReachesThePublishedClasses) {
  std::set<uint32_t> used;
  for (const AttributeRow& row : AttributeTable) used.insert(row.ClassMask);
  for (const AttributeRow& row : SystemAttributeTable) used.insert(row.ClassMask);
  for (const MaskReach& m : kClassMaskReach) {
    AttributeRow probe{"probe", 'S', 0, 1, m.Mask, nullptr};
    EXPECT_EQ(ClassesReachedBy(probe), m.Classes) << std::hex << m.Mask;
    used.erase(m.Mask);
  }
  EXPECT_TRUE(used.empty()) << "a mask without a published reach";
}

// The full attribute sets of some classes: own attributes and the ones a
// channel class inherits from TAuditChannel.
struct ClassAttributes {
  const char* Class;
  std::vector<std::string> Own;
};
const ClassAttributes kClassAttributeSets[] = {
    {"ZCP Server", {"TAuditInstrumentation", "TAuditLoggingServer"}},
    {"TAuditFile", {"TAuditFileLogDir", "TAuditFileMaxAge", "TAuditFileMaxSize"}},
    {"TAuditChannel",
     {"TAuditConfiguration", "TAuditDisabled", "TAuditConfigVersion", "TAuditLanguage", "TAuditDriverName",
      "TAuditDriverArguments", "TAuditDriverStatus", "TAuditExpireConfig"}},
    {"TAuditServices", {}},
    {"TAuditSyslog", {"TAuditSyslogFacility", "TAuditSyslogTarget"}},
    {"TAuditCVR", {"TAuditCVRObject", "TAuditCVRCredentials", "TAuditCVRResetList"}},
    {"TAuditJava", {"TAuditJavaPath", "TAuditJavaDriver"}},
    {"TAuditSNMP", {"TAuditSNMPTarget", "TAuditSNMPTrapOID", "TAuditSNMPMessage", "TAuditSNMPCommunity"}},
    {"TAuditLogAppContainer",
     {"TAuditConfiguration", "TAuditDisabled", "TAuditConfigVersion", "TAuditLanguage", "TAuditCacheDirectory",
      "TAuditCachePort", "TAuditCacheReconnectInterval", "TAuditCacheSecure", "TAuditResMonMethod",
      "TAuditResMonHost", "TAuditResMonFrom", "TAuditResMonTo", "TAuditResMonSubject", "TAuditResMonID",
      "TAuditResMonBody", "TAuditMonitorRead", "TAuditMonitorControl", "TAuditNotifyControl"}},
};

const ClassRow& ClassNamed(const std::string& name) {
  return *std::find_if(ClassTable.begin(), ClassTable.end(), [&](const ClassRow& c) { return c.Name == name; });
}

TEST(ClassAttributeSets, ClassesHoldExactlyTheirRows) {
  for (const ClassAttributes& c : kClassAttributeSets) {
    std::vector<std::string> own;
    for (const AttributeRow& row : AttributeTable)
      if (AttributeBelongsToClass(row, ClassNamed(c.Class))) own.push_back(row.Name);
    EXPECT_EQ(own, c.Own) << c.Class;
  }
}

TEST(ClassAttributeSets, FilterAndHeartbeatShareTheirAttributes) {
  std::vector<std::string> filter, heartbeat;
  for (const AttributeRow& row : AttributeTable) {
    if (AttributeBelongsToClass(row, ClassNamed("TAuditFilter"))) filter.push_back(row.Name);
    if (AttributeBelongsToClass(row, ClassNamed("TAuditHeartbeat"))) heartbeat.push_back(row.Name);
  }
  EXPECT_EQ(filter, heartbeat);
  EXPECT_EQ(filter.size(), 6u);  // the four common ones, TAuditChannel and TAuditFilter
}

TEST(ClassAttributeSets, LogAppReceivesTheSystemAttributes) {
  for (const AttributeRow& row : SystemAttributeTable) {
    EXPECT_EQ(ClassesReachedBy(row), (std::set<std::string>{"TAuditServer", "TAuditLogApp"})) << row.Name;
    EXPECT_EQ(row.ObjectID, nullptr);
  }
}

TEST(SchemaTables, CountsAndOrder) {
  EXPECT_EQ(AttributeTable.size(), 88u);
  EXPECT_EQ(SystemAttributeTable.size(), 4u);
  EXPECT_EQ(ClassTable.size(), 18u);
  EXPECT_STREQ(AttributeTable.front().Name, "TAuditConfiguration");
  EXPECT_STREQ(AttributeTable.back().Name, "TAuditSNMPCommunity");
  EXPECT_STREQ(ClassTable.front().Name, "TAuditServices");
  EXPECT_STREQ(ClassTable[16].Name, "TAuditSNMP");
  EXPECT_STREQ(ClassTable.back().Name, "ZCP Server");
  EXPECT_EQ(ClassTable.back().SuperClass, nullptr);
  EXPECT_EQ(ClassTable.back().ObjectID, nullptr);
}

TEST(SchemaTables, DefinitionFlagsOfEveryAttribute) {
  for (const AttributeRow& row : AttributeTable) {
    const std::string name = row.Name;
    EXPECT_TRUE(row.Flags & ATTRIBUTE_FLAG_IMMEDIATE) << name;
    bool readBeforeLogin = name == "TAuditLoggingServer" || name == "TAuditIdentifier";
    EXPECT_EQ((row.Flags & ATTRIBUTE_FLAG_PUBLIC_READ) != 0, readBeforeLogin) << name;
    EXPECT_EQ(row.Fourth, name == "TAuditSNMPDescription" ? 1 : 0) << name;
  }
}

TEST(SchemaTables, NameSyntaxAttributes) {
  std::set<std::string> names;
  for (const AttributeRow& row : AttributeTable)
    if (row.Syntax == SYNTAX_NAME) names.insert(row.Name);
  EXPECT_EQ(names, (std::set<std::string>{"TAuditLoggingServer", "TAuditHost", "TAuditChannel", "TAuditAppContainers",
                                          "TAuditChannelContainers", "TAuditFilterContainers", "TAuditMonitorRead",
                                          "TAuditMonitorControl", "TAuditNotifyControl", "TAuditCVRObject"}));
}

TEST(SchemaTables, ObjectIdentifiersInTheirArcs) {
  std::set<std::string> ids;
  for (const AttributeRow& row : AttributeTable) {
    ASSERT_NE(row.ObjectID, nullptr);
    EXPECT_EQ(std::string(row.ObjectID).rfind("2.16.840.1.417302.1.347.4.", 0), 0u) << row.Name;
    ids.insert(row.ObjectID);
  }
  EXPECT_EQ(ids.size(), 88u);
  EXPECT_TRUE(ids.count("2.16.840.1.417302.1.347.4.11"));  // TAuditAppID's own arc
  for (const char* unused : {"2.16.840.1.417302.1.347.4.22", "2.16.840.1.417302.1.347.4.83"})
    EXPECT_FALSE(ids.count(unused));
  std::set<std::string> classIds;
  for (const ClassRow& row : ClassTable)
    if (row.ObjectID) classIds.insert(row.ObjectID);
  EXPECT_EQ(classIds.size(), 17u);
  EXPECT_TRUE(classIds.count("2.16.840.1.417302.1.347.6.17"));  // TAuditHeartbeat
}

TEST(SchemaTables, ChannelClassesInheritFromTAuditChannel) {
  for (const ClassRow& row : ClassTable) {
    if (!kChannelClasses.count(row.Name)) continue;
    EXPECT_STREQ(row.SuperClass, "TAuditChannel");
    EXPECT_EQ(row.NamingAttribute, nullptr);
    EXPECT_EQ(row.Containment[0], nullptr);
    EXPECT_EQ(row.Mandatory[0], nullptr);
    EXPECT_EQ(row.ContainerFlag, 0);
  }
  const ClassRow& server = ClassNamed("TAuditServer");
  std::vector<std::string> containment;
  for (const char* c : server.Containment)
    if (c) containment.push_back(c);
  EXPECT_EQ(containment, (std::vector<std::string>{"TAuditServices", "Country", "Locality", "Organization",
                                                   "Organizational Unit"}));
}

}  // namespace
