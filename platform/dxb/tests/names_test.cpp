// Name resolution and the schema-name checks, without a store.
#include <gtest/gtest.h>

#include "dxb.h"
#include "names.h"

namespace dxb {
namespace {

struct ResolveCase {
  const char* Behaviour;
  const char* Context;
  const char* Name;
  const char* Out;
  int Code;
};

const ResolveCase kNamesResolveToAbsoluteForm[] = {
    {"absolute", "", "\\T1\\A\\B", "\\T1\\A\\B", DXB_OK},
    {"tree spelling is the stored one", "", "\\t1\\a", "\\T1\\a", DXB_OK},
    {"trailing backslash", "", "\\T1\\A\\", "\\T1\\A", DXB_OK},
    {"root", "", "\\T1", "\\T1", DXB_OK},
    {"root with trailing backslash", "", "\\T1\\", "\\T1", DXB_OK},
    {"relative to the root", "", "A\\B", "\\T1\\A\\B", DXB_OK},
    {"relative to a context", "\\T1\\A", "B\\C", "\\T1\\A\\B\\C", DXB_OK},
    {"dot", "\\T1\\A", ".", "\\T1\\A", DXB_OK},
    {"dot at the root", "", ".", "\\T1", DXB_OK},
    {"dots inside a component", "", "j.smith", "\\T1\\j.smith", DXB_OK},
    {"blanks kept", "", " A B ", "\\T1\\ A B ", DXB_OK},
    {"bytes above 0x7F", "", "caf\xC3\xA9", "\\T1\\caf\xC3\xA9", DXB_OK},
    {"another tree", "", "\\T2\\A", "", DXB_ERR_DIFFERENT_TREE},
    {"tree prefix is not the tree", "", "\\T10\\A", "", DXB_ERR_DIFFERENT_TREE},
    {"empty", "", "", "", DXB_ERR_ILLEGAL_NAME},
    {"lone backslash", "", "\\", "", DXB_ERR_ILLEGAL_NAME},
    {"double backslash at the start", "", "\\\\T1", "", DXB_ERR_ILLEGAL_NAME},
    {"empty component", "", "A\\\\B", "", DXB_ERR_ILLEGAL_NAME},
    {"two trailing backslashes", "", "A\\\\", "", DXB_ERR_ILLEGAL_NAME},
    {"dot component", "", "A\\.\\B", "", DXB_ERR_ILLEGAL_NAME},
    {"dot dot component", "\\T1\\A", "..", "", DXB_ERR_ILLEGAL_NAME},
    {"tab", "", "A\tB", "", DXB_ERR_ILLEGAL_NAME},
    {"delete character", "", "A\x7F", "", DXB_ERR_ILLEGAL_NAME},
};

TEST(Names, NamesResolveToAbsoluteForm) {
  for (const ResolveCase& c : kNamesResolveToAbsoluteForm) {
    SCOPED_TRACE(c.Behaviour);
    std::string out = "junk";
    EXPECT_EQ(ResolveName("T1", c.Context, c.Name, out), c.Code);
    EXPECT_EQ(out, c.Out);
  }
}

TEST(Names, AbsoluteNamesAreBounded) {
  std::string out;
  std::string longest = "\\T1\\" + std::string(DXB_NAME_BYTES - 5, 'n');
  EXPECT_EQ(ResolveName("T1", "", longest, out), DXB_OK);
  EXPECT_EQ(out.size(), size_t(DXB_NAME_BYTES - 1));
  EXPECT_EQ(ResolveName("T1", "", longest + "n", out), DXB_ERR_ILLEGAL_NAME);
  EXPECT_EQ(ResolveName("T1", longest, "x", out), DXB_ERR_ILLEGAL_NAME) << "context plus name too long";
}

TEST(Names, ParentAndLastComponent) {
  EXPECT_EQ(ParentName("\\T1\\A\\B"), "\\T1\\A");
  EXPECT_EQ(ParentName("\\T1\\A"), "\\T1");
  EXPECT_EQ(ParentName("\\T1"), "");
  EXPECT_EQ(LastComponent("\\T1\\A\\B"), "B");
  EXPECT_EQ(LastComponent("\\T1"), "T1");
}

TEST(Names, SubtreeRangeHoldsExactlyTheDescendants) {
  std::string low = SubtreeLow("\\t1\\a"), high = SubtreeHigh("\\t1\\a");
  auto inside = [&](const std::string& key) { return key >= low && key < high; };
  EXPECT_TRUE(inside("\\t1\\a\\b"));
  EXPECT_TRUE(inside("\\t1\\a\\b\\c"));
  EXPECT_TRUE(inside("\\t1\\a\\\xFF"));
  EXPECT_FALSE(inside("\\t1\\a"));
  EXPECT_FALSE(inside("\\t1\\ab"));
  EXPECT_FALSE(inside("\\t1\\a b"));
  EXPECT_FALSE(inside("\\t1\\b"));
}

TEST(Names, CaseFoldingIsAsciiOnly) {
  EXPECT_TRUE(EqualNoCase("TAuditChannel", "tauditCHANNEL"));
  EXPECT_FALSE(EqualNoCase("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(EqualNoCase("a", "ab"));
  EXPECT_EQ(FoldCase("\\T1\\Logging Services"), "\\t1\\logging services");
}

struct CheckCase {
  const char* Text;
  bool Schema, Tree, Identifier;
};

const CheckCase kNameChecks[] = {
    {"TAuditChannel", true, true, false},
    {"ZCP Server", true, true, false},
    {"", false, false, true},
    {"a\\b", false, false, false},
    {"2.16.840.1.417302.1.347.4.1", true, true, true},
    {"1..2", true, true, false},
    {".1", true, true, false},
    {"1.", true, true, false},
    {"1.a", true, true, false},
    {"x\ny", false, false, false},
};

TEST(Names, SchemaTreeAndIdentifierChecks) {
  for (const CheckCase& c : kNameChecks) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(IsSchemaName(c.Text), c.Schema);
    EXPECT_EQ(IsTreeName(c.Text), c.Tree);
    EXPECT_EQ(IsObjectIdentifier(c.Text), c.Identifier);
  }
  EXPECT_FALSE(IsSchemaName(std::string(DXB_SCHEMA_NAME_BYTES, 'a')));
  EXPECT_TRUE(IsSchemaName(std::string(DXB_SCHEMA_NAME_BYTES - 1, 'a')));
  EXPECT_FALSE(IsTreeName(std::string(DXB_TREE_NAME_BYTES, 't')));
}

}  // namespace
}  // namespace dxb
