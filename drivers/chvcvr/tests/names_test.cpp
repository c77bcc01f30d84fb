// The reset list's grammar, the name conversion and the order of values.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "chvcvr.h"

namespace {

constexpr const char* kTree = "ACME-TREE";

struct NameCase {
  const char* dotted;
  const char* expected;
  bool refused = false;
};

const NameCase kNames[] = {
    // The reference examples.
    {"admin.sales.acme", "\\ACME-TREE\\acme\\sales\\admin"},
    {"admin.sales.acme.ACME-TREE", "\\ACME-TREE\\acme\\sales\\admin"},
    {"admin", "\\ACME-TREE\\admin"},
    {"j\\.smith.sales", "\\ACME-TREE\\sales\\j.smith"},
    {".[Root].", "\\ACME-TREE\\"},
    // The tree name in any case, root in any case.
    {"admin.sales.acme.acme-tree", "\\ACME-TREE\\acme\\sales\\admin"},
    {".[root].", "\\ACME-TREE\\"},
    // An escaped dot belongs to its component wherever it stands.
    {"x.a\\.b.c", "\\ACME-TREE\\c\\a.b\\x"},
    {"a\\.b\\.c", "\\ACME-TREE\\a.b.c"},
    // Typed components lose their naming type.
    {"CN=jdoe.ORG", "\\ACME-TREE\\ORG\\jdoe"},
    {"cn=admin.ou=Sales.o=acme", "\\ACME-TREE\\acme\\Sales\\admin"},
    {"CN=x.a\\.b.o", "\\ACME-TREE\\o\\a.b\\x"},
    // A dot at the start adds no component; the tree alone is its root.
    {".admin.acme", "\\ACME-TREE\\acme\\admin"},
    {"ACME-TREE", "\\ACME-TREE"},
    // No name.
    {"", ""},
    // Not names: refused, never turned into another object's name.
    {"a..b", "", true},
    {"a.b.", "", true},
    {".", "", true},
    {"a\\", "", true},
    {"CN=.acme", "", true},
};

TEST(CVRX500toDXB, ConvertsDottedNamesIntoBackslashNames) {
  for (const NameCase& c : kNames) {
    char out[CVR_NAME_CHARS + 1];
    memset(out, 'x', sizeof out);
    EXPECT_EQ(CVRX500toDXB(c.dotted, out, kTree), c.refused ? -1 : int(strlen(c.expected))) << c.dotted;
    EXPECT_STREQ(out, c.expected) << c.dotted;
  }
  char out[CVR_NAME_CHARS + 1] = "x";
  EXPECT_EQ(CVRX500toDXB(nullptr, out, kTree), 0);
  EXPECT_STREQ(out, "");
}

TEST(CVRX500toDXB, ANameThatDoesNotFitIsRefusedNotCut) {
  // "\ACME-TREE\" takes 11 characters.
  std::string fits(CVR_NAME_CHARS - 11, 'n');
  char out[CVR_NAME_CHARS + 1];
  EXPECT_EQ(CVRX500toDXB(fits.c_str(), out, kTree), int(CVR_NAME_CHARS));
  EXPECT_EQ(std::string(out), "\\ACME-TREE\\" + fits);
  std::string over = fits + "n";
  EXPECT_EQ(CVRX500toDXB(over.c_str(), out, kTree), -1);
  EXPECT_STREQ(out, "");
  // Cutting the name of a deep object would name one above it.
  std::string deep = std::string(CVR_NAME_CHARS - 11 - 2, 'n') + ".ab";
  EXPECT_EQ(CVRX500toDXB(deep.c_str(), out, kTree), -1);
  EXPECT_STREQ(out, "");
}

TEST(CVRCompareStrings, OrdersByUpperCaseAndShorterFirst) {
  struct Case {
    const char *a, *b;
    int order;
  } cases[] = {
      // '_' sorts after the letters in upper case, before them in lower case.
      {"a", "B", -1}, {"B", "a", 1},  {"abc", "ABC", 0}, {"ab", "abc", -1}, {"abc", "ab", 1},
      {"", "", 0},    {"", "a", -1},  {"a", "", 1},      {"_", "a", 1},      {"a", "_", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CVRCompareStrings(&c.a, &c.b), c.order) << c.a << " " << c.b;
    EXPECT_EQ(CVRQuickCmp(c.a, c.b), c.order == 0 ? 1 : 0) << c.a << " " << c.b;
  }
}

struct ItemCase {
  const char* text;
  bool parses;
  int32_t type;
  const char* match;
  const char* write;
  std::vector<std::string> values;  // in their sorted order
};

const ItemCase kItems[] = {
    {"A,Login Disabled,FALSE", true, 0, "Login Disabled", "Login Disabled", {"FALSE"}},
    // Quotes switch quoting and are dropped; a comma inside belongs to the value.
    {"A,Description,\"a, b\",c", true, 0, "Description", "Description", {"a, b", "c"}},
    {"A,Description,a\\,b", true, 0, "Description", "Description", {"a,b"}},
    {"A,Description,x,,y", true, 0, "Description", "Description", {"", "x", "y"}},
    {"A,Description,x,", true, 0, "Description", "Description", {"x"}},
    {"A,Description,", true, 0, "Description", "Description", {}},
    {"A,Description,,", true, 0, "Description", "Description", {""}},
    // Escapes.
    {"A,D,\\n\\r\\t", true, 0, "D", "D", {"\n\r\t"}},
    {"A,D,a\\\\b", true, 0, "D", "D", {"a\\b"}},
    {"A,D,\\\"x,y", true, 0, "D", "D", {"\"x", "y"}},
    {"A,D,\\q", true, 0, "D", "D", {"q"}},
    {"A,D,a\\.b", true, 0, "D", "D", {"a.b"}},
    {"A,D,x\\", true, 0, "D", "D", {"x\\"}},
    {"A,D,\"x,y", true, 0, "D", "D", {"x,y"}},
    // Name items: values converted (an escaped dot stays inside its component) and sorted.
    {"B,Member,j\\.smith.sales", true, 1, "Member", "Member", {"\\ACME-TREE\\sales\\j.smith"}},
    {"B,Member,backup.acme,Admin.acme", true, 1, "Member", "Member",
     {"\\ACME-TREE\\acme\\Admin", "\\ACME-TREE\\acme\\backup"}},
    {"B,Member;X,admin.acme", true, 1, "Member", "X", {"\\ACME-TREE\\acme\\admin"}},
    {"A,Login Disabled;Description,FALSE", true, 0, "Login Disabled", "Description", {"FALSE"}},
    {"A,Login Disabled;,FALSE", true, 0, "Login Disabled", "Login Disabled", {"FALSE"}},
    // Other letters give their numbers and are text.
    {"C,Description,x.y", true, 2, "Description", "Description", {"x.y"}},
    {"a,Description,x", true, 32, "Description", "Description", {"x"}},
    // The separator at position 1 is not examined.
    {"A;Description,x", true, 0, "Description", "Description", {"x"}},
    // Values that yield no item.
    {"", false, 0, "", "", {}},
    {"A", false, 0, "", "", {}},
    {"A,", false, 0, "", "", {}},
    {"A,Description", false, 0, "", "", {}},
    {"A,,x", false, 0, "", "", {}},
    {"A,;W,x", false, 0, "", "", {}},
    // A name value that does not convert drops the whole item, so no
    // legitimate member is ever written away.
    {"B,Member,admin.acme,a..b", false, 0, "", "", {}},
};

TEST(CVRParseResetItem, FollowsTheResetListGrammar) {
  for (const ItemCase& c : kItems) {
    CVRResetItem item{};
    item.values = DXBCreateValueStruct(nullptr, nullptr);
    ASSERT_NE(item.values, nullptr);
    std::string text = c.text;
    char name[CVR_NAME_CHARS + 1];
    ASSERT_EQ(CVRParseResetItem(&item, text.data(), name, kTree), c.parses ? 1 : 0) << c.text;
    if (c.parses) {
      EXPECT_EQ(item.type, c.type) << c.text;
      EXPECT_STREQ(item.matchAttribute, c.match) << c.text;
      EXPECT_STREQ(item.writeAttribute, c.write) << c.text;
      std::vector<std::string> values(item.values->Values, item.values->Values + item.values->Count);
      EXPECT_EQ(values, c.values) << c.text;
    } else {
      EXPECT_EQ(item.values->Count, 0u) << c.text;
    }
    free(item.matchAttribute);
    DXBDestroyValueStruct(item.values);
  }
}

TEST(CVRParseResetItem, ANameValueTooLongForTheBufferDropsTheItem) {
  CVRResetItem item{};
  item.values = DXBCreateValueStruct(nullptr, nullptr);
  std::string text = "B,Member,admin.acme," + std::string(CVR_NAME_CHARS, 'n');
  char name[CVR_NAME_CHARS + 1];
  EXPECT_EQ(CVRParseResetItem(&item, text.data(), name, kTree), 0);
  EXPECT_EQ(item.values->Count, 0u);
  DXBDestroyValueStruct(item.values);
}

}  // namespace
