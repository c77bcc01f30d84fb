// Dotted names, the default logging-server name and the server context.
#include <gtest/gtest.h>

#include "names.h"

namespace {

struct DottedCase {
  const char* Dotted;
  const char* Expected;
};
const DottedCase kDottedNameToDN[] = {
    {"admin.org", "\\T1\\org\\admin"},
    {"admin.org.T1.", "\\T1\\org\\admin"},  // the trailing dot says the last component is the tree
    {".admin.org", "\\T1\\org\\admin"},
    {"admin", "\\T1\\admin"},
    {"", "\\T1"},
    {"T1.", "\\T1"},
    {"Admin.Sales.ORG", "\\T1\\ORG\\Sales\\Admin"},
    {"cn=admin.o=org", "\\T1\\o=org\\cn=admin"},  // components copied unchanged
    {" admin . org", "\\T1\\ org\\ admin "},
};

TEST(DottedNameToDN, Table) {
  for (const DottedCase& c : kDottedNameToDN) EXPECT_EQ(DottedNameToDN("T1", c.Dotted), c.Expected) << c.Dotted;
}

struct NameCase {
  const char* Server;
  const char* LoggingServer;
  const char* Context;
};
const NameCase kServerNames[] = {
    {"\\T1\\ORG\\SRV1", "Srv1 Logging Server", "ORG"},
    {"\\T1\\ORG\\UNIT\\SRV1", "Srv1 Logging Server", "ORG\\UNIT"},
    {"\\T1\\SRV1", "Srv1 Logging Server", ""},
    {"SRV1", "Srv1 Logging Server", ""},  // no backslash: the whole name
    {"\\T1\\ORG\\my SERVER", "My SERVER Logging Server", "ORG"},  // lower-cased only up to white space
    {"\\T1\\ORG\\x", "X Logging Server", "ORG"},
};

TEST(ServerNames, LoggingServerNameAndContext) {
  for (const NameCase& c : kServerNames) {
    EXPECT_EQ(DefaultLoggingServerName(c.Server), c.LoggingServer) << c.Server;
    EXPECT_EQ(ServerContextOf(c.Server), c.Context) << c.Server;
  }
}

TEST(Names, ComponentsAndComparisons) {
  EXPECT_EQ(LastComponent("\\T1\\ORG\\SRV1"), "SRV1");
  EXPECT_EQ(ParentName("\\T1\\ORG\\SRV1"), "\\T1\\ORG");
  EXPECT_TRUE(SameName("TAuditServices", "tauditSERVICES"));
  EXPECT_FALSE(SameName("TAuditServices", "TAuditServer"));
  EXPECT_TRUE(HasPrefix("-U:admin", "-u:"));
  EXPECT_FALSE(HasPrefix("-u", "-u:"));
}

}  // namespace
