// The dump text on its own: quoting of every byte, records and their
// continuation lines, and the refusals that name their line.
#include <gtest/gtest.h>

#include "backend.h"
#include "textformat.h"

namespace dxb {
namespace {

TreeImage Minimal() {
  TreeImage image;
  image.Tree = "T";
  image.Server = "\\T\\S";
  image.Administrator = "\\T\\A";
  return image;
}

TEST(TextFormat, EveryByteButNulSurvivesQuoting) {
  std::string all;
  for (int b = 1; b < 256; ++b) all += char(b);
  TreeImage image = Minimal();
  image.Objects.push_back({"\\T\\S", "ZCP Server", {{"Description", all}, {"Description", ""}}, "", false, 0});
  std::string text = WriteTreeText(image);
  EXPECT_NE(text.find("^x01"), std::string::npos);
  EXPECT_NE(text.find("^n"), std::string::npos);
  EXPECT_NE(text.find("\\"), std::string::npos) << "backslashes stand for themselves";
  TreeImage back;
  std::string error;
  ASSERT_TRUE(ParseTreeText(text, back, error)) << error;
  ASSERT_EQ(back.Objects.size(), 1u);
  ASSERT_EQ(back.Objects[0].Values.size(), 2u);
  EXPECT_EQ(back.Objects[0].Values[0].Value, all);
  EXPECT_EQ(back.Objects[0].Values[1].Value, "");
  EXPECT_EQ(WriteTreeText(back), text);
}

TEST(TextFormat, RecordsAndTheirContinuations) {
  const char* text =
      "# comment\r\n"
      "format 1\r\n"
      "\n"
      "tree \"T\"\n"
      "server \"\\T\\S\"\n"
      "administrator \"\\T\\A\"\n"
      "attribute \"N\" name oid \"1.2\" public-read\n"
      "class \"C\"\n"
      "\tsuperclass \"Top\"\n"
      "  container\n"
      "  contained-by \"Tree Root\"\n"
      "  naming \"CN\"\n"
      "  optional \"N\"\n"
      "add-optional \"User\" \"N\"\n"
      "object \"\\T\\C1\" class \"C\"\n"
      "  value \"N\" \"\\T\\A\"\n"
      "  password input\n"
      "grant \"\\T\" to \"\\T\\A\" attribute all read\n"
      "grant \"\\T\" to \"\\T\\A\" object\n";
  TreeImage image;
  std::string error;
  ASSERT_TRUE(ParseTreeText(text, image, error)) << error;
  ASSERT_EQ(image.Attributes.size(), 1u);
  EXPECT_EQ(image.Attributes[0].Definition.Syntax, 'D');
  EXPECT_EQ(image.Attributes[0].Definition.Flags, ATTRIBUTE_PUBLIC_READ);
  ASSERT_EQ(image.Classes.size(), 1u);
  EXPECT_TRUE(image.Classes[0].Definition.Container);
  EXPECT_EQ(image.Classes[0].Definition.Containment, std::vector<std::string>{"Tree Root"});
  EXPECT_EQ(image.Classes[0].Line, 8);
  ASSERT_EQ(image.Extensions.size(), 1u);
  ASSERT_EQ(image.Objects.size(), 1u);
  EXPECT_TRUE(image.Objects[0].PasswordFromInput);
  EXPECT_EQ(image.Objects[0].Line, 15);
  ASSERT_EQ(image.Grants.size(), 2u);
  EXPECT_TRUE(image.Grants[0].OnAttributes);
  EXPECT_FALSE(image.Grants[0].Attribute.has_value());
  EXPECT_EQ(image.Grants[0].Rights, RIGHT_READ);
  EXPECT_EQ(image.Grants[1].Rights, 0u);
}

struct BadCase {
  const char* Behaviour;
  const char* Body;  // after the format line
  const char* Error;
};

const BadCase kParseRefusals[] = {
    {"a second tree", "tree \"T\"\ntree \"U\"\n", "line 3: \"tree\" given twice"},
    {"tree without a string", "tree T\n", "line 2: \"tree\" takes one string"},
    {"class line outside a class", "naming \"CN\"\n", "line 2: \"naming\" outside a class"},
    {"object line after another record", "object \"\\T\" class \"Tree Root\"\nclass \"C\"\n  value \"O\" \"x\"\n",
     "line 4: \"value\" outside an object"},
    {"two passwords", "object \"\\T\\A\" class \"User\"\n  password input\n  password input\n",
     "line 4: a second password"},
    {"empty password hash", "object \"\\T\\A\" class \"User\"\n  password \"\"\n",
     "line 3: \"password\" takes a hash or the word input"},
    {"unknown attribute flag", "attribute \"A\" text sticky\n", "line 2: unknown attribute flag \"sticky\""},
    {"unknown syntax", "attribute \"A\" number\n", "line 2: \"attribute\" takes a name and the syntax"},
    {"grant of neither kind", "grant \"\\T\" to \"\\T\" everything\n", "line 2: a grant is of object or attribute"},
    {"attribute rights on objects", "grant \"\\T\" to \"\\T\" object read\n", "line 2: object rights are"},
    {"stray character", "tree \"T\" ;\n", "line 2: unexpected character ';'"},
    {"unknown keyword", "frobnicate\n", "line 2: unknown keyword \"frobnicate\""},
    {"unterminated string", "tree \"T\n", "line 2: unterminated string"},
    {"caret at the end", "tree \"T^", "line 2: unterminated string"},
    {"unknown escape", "tree \"^q\"\n", "line 2: unknown escape ^q"},
    {"NUL escape", "tree \"^x00\"\n", "line 2: bad ^x escape"},
    {"short hex escape", "tree \"^x4\"\n", "line 2: bad ^x escape"},
    {"string first", "\"tree\"\n", "line 2: a line begins with a keyword"},
};

TEST(TextFormat, TheFormatLineComesFirstAndTheTreeLinesAreNeeded) {
  const std::pair<const char*, const char*> cases[] = {
      {"tree \"T\"\n", "line 1: the text must begin with \"format 1\""},
      {"format 2\n", "line 1: unknown format 2"},
      {"", "the text must begin with \"format 1\""},
      {"format 1\n", "the text needs its tree, server and administrator lines"},
  };
  for (const auto& [text, message] : cases) {
    TreeImage image;
    std::string error;
    EXPECT_FALSE(ParseTreeText(text, image, error));
    EXPECT_NE(error.find(message), std::string::npos) << error;
  }
}

TEST(TextFormat, ParseRefusalsNameTheLine) {
  for (const BadCase& c : kParseRefusals) {
    SCOPED_TRACE(c.Behaviour);
    TreeImage image;
    std::string error;
    EXPECT_FALSE(ParseTreeText(std::string("format 1\n") + c.Body, image, error));
    EXPECT_NE(error.find(c.Error), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace dxb
