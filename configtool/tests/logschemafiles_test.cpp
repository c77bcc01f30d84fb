// Log-schema files: headers, line reading, file-name prefixes, the
// installation of a directory of files.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "logschemafiles.h"
#include "schema.h"
#include "toolstate.h"
#include "tooltest.h"

namespace {

using tooltest::ConfigurationTest;
using tooltest::WriteFile;

struct HeaderCase {
  const char* Line;
  bool Valid;
  const char* Name = "";
  const char* ID = "";
  const char* Identifier = "";
  const char* Language = "";
};
const HeaderCase kLSCHeaders[] = {
    {"#^Pellan Instrumentation^000A^PellanInst^EN", true, "Pellan Instrumentation", "000A", "PellanInst", "EN"},
    {"#^Name^0010^NameInst^DE", true, "Name", "0010", "NameInst", "DE"},
    {"#^Name^0010^NameInst^german", true, "Name", "0010", "NameInst", "ge"},  // the first two characters
    {"#^Name^^^fr", true, "Name", "", "", "fr"},
    {"#^Name^0010^Name^Inst^DE", true, "Name", "0010", "Name", "In"},  // the rest after the third separator
    {"#Name^0010^NameInst^DE", false},   // "#" without "^"
    {"^Name^0010^NameInst^DE", false},   // "^" without "#"
    {"#^Name^0010^NameInst", false},     // a separator missing
    {"#^Name^0010^NameInst^E", false},   // no two-character language
    {"#^^0010^NameInst^DE", false},      // no application name
    {"#^..\\Channels^0010^X^DE", false}, // not one name component: it could name other objects
    {"#^A\\B^0010^X^DE", false},
    {"#^..^0010^X^DE", false},
    {"#^Bad\tName^0010^X^DE", false},    // a control character
    {"", false},
};

TEST(LSCHeaders, Table) {
  for (const HeaderCase& c : kLSCHeaders) {
    LSCHeader h;
    ASSERT_EQ(ParseLSCHeader(c.Line, &h), c.Valid ? 1 : 0) << c.Line;
    if (!c.Valid) continue;
    EXPECT_EQ(h.ApplicationName, c.Name);
    EXPECT_EQ(h.ApplicationID, c.ID);
    EXPECT_EQ(h.ApplicationIdentifier, c.Identifier);
    EXPECT_STREQ(h.Language, c.Language);
  }
}

std::vector<std::string> LinesOf(const std::string& text) {
  FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  std::vector<std::string> lines;
  EXPECT_TRUE(ForEachLSCLine(f, [&](const char* line) {
    lines.emplace_back(line);
    return true;
  }));
  fclose(f);
  return lines;
}

struct LinesCase {
  const char* Name;
  std::string Text;
  std::vector<std::string> Lines;
};

TEST(LSCLines, Table) {
  const std::string long2500(2500, 'x');
  const LinesCase cases[] = {
      {"LF", "a\nb\n", {"a", "b"}},
      {"CR LF", "a\r\nb\r\n", {"a", "b"}},
      {"no line end at the end", "a\nb", {"a", "b"}},
      {"empty lines are values", "a\n\n\nb\n", {"a", "", "", "b"}},
      {"text after a CR is dropped", "ab\rcd\n", {"ab"}},
      {"only the last CR cuts", "ab\rcd\r\n", {"ab\rcd"}},
      {"a 2,500-character line", long2500 + "\r\n",
       {std::string(1023, 'x'), std::string(1023, 'x'), std::string(454, 'x')}},
      {"empty file", "", {}},
  };
  for (const LinesCase& c : cases) EXPECT_EQ(LinesOf(c.Text), c.Lines) << c.Name;
}

struct PrefixCase {
  const char* File;
  const char* Object;  // nullptr: the header decides
  const char* Language;
};
const PrefixCase kFileNamePrefixes[] = {
    {"quil_en.lsc", "Logging Services\\Applications\\Quillon Instrumentation", "en"},
    {"QUIL_DE.LSC", "Logging Services\\Applications\\Quillon Instrumentation", "DE"},
    {"pn_fr.lsc", "Logging Services\\Applications\\Pellan Instrumentation", "fr"},
    {"taud_es.lsc", "Logging Services\\Applications\\TAudit Instrumentation", "es"},
    {"name_de.lsc", nullptr, ""},
    {"taudit.lsc", nullptr, ""},
};

TEST(LSCFileNames, Prefixes) {
  for (const PrefixCase& c : kFileNamePrefixes) {
    char language[3] = "";
    const char* object = PrefixApplicationObject(c.File, language);
    if (!c.Object) {
      EXPECT_EQ(object, nullptr) << c.File;
      continue;
    }
    ASSERT_NE(object, nullptr) << c.File;
    EXPECT_STREQ(object, c.Object);
    EXPECT_STREQ(language, c.Language);
  }
}

// The directory installation on a store whose default objects exist.
class InstallTest : public ConfigurationTest {
 protected:
  void SetUp() override {
    ConfigurationTest::SetUp();
    Tool.LogSchemaDirectory = dir_.File("none");  // the extension installs no file
    mkdir(dir_.File("none").c_str(), 0700);
    ExtendSchema();
    ASSERT_EQ(Tool.Failures, 0u) << display_.Failures.front();
    lsc_ = dir_.File("lsc");
    mkdir(lsc_.c_str(), 0700);
    display_.Clear();
  }
  std::string lsc_;
};

constexpr const char* kQuillon = "\\T1\\Logging Services\\Applications\\Quillon Instrumentation";

TEST_F(InstallTest, PrefixedFileFillsItsApplicationWithoutReadingTheHeader) {
  WriteFile(lsc_ + "/quil_en.lsc", "#^Not Quillon^0099^Other^DE\r\n0xB0001,1,2,3,4,5,6,7,8,9,10,11,Created\r\n\r\n");
  EXPECT_EQ(InstallLogSchemas(lsc_.c_str()), 1);
  EXPECT_EQ(Tool.Failures, 0u);
  EXPECT_EQ(Read(kQuillon, "TAuditAppSchemaEn"),
            (std::vector<std::string>{"#^Not Quillon^0099^Other^DE", "0xB0001,1,2,3,4,5,6,7,8,9,10,11,Created", ""}));
  EXPECT_FALSE(Exists("\\T1\\Logging Services\\Applications\\Not Quillon"));
}

TEST_F(InstallTest, HeaderCreatesItsApplicationOnce) {
  WriteFile(lsc_ + "/name.lsc", "#^Name^0010^NameInst^DE\n0x100001,a,b,c,d,e,f,g,h,i,j,k,Text\n");
  EXPECT_EQ(InstallLogSchemas(lsc_.c_str()), 1);
  const std::string app = "\\T1\\Logging Services\\Applications\\Name";
  EXPECT_EQ(ClassOf(app), "TAuditLogApp");
  EXPECT_EQ(Read(app, "TAuditAppName"), std::vector<std::string>{"NameInst"});
  EXPECT_EQ(Read(app, "TAuditAppID"), std::vector<std::string>{"0010"});
  EXPECT_EQ(Read(app, "TAuditAppSchemaDe").size(), 2u);

  // Installed again, and with a changed identifier: the same lines, not two
  // copies; the existing object is not changed.
  WriteFile(lsc_ + "/name.lsc", "#^Name^0010^Changed^DE\n0x100001,a,b,c,d,e,f,g,h,i,j,k,Text\n");
  EXPECT_EQ(InstallLogSchemas(lsc_.c_str()), 1);
  EXPECT_EQ(Read(app, "TAuditAppSchemaDe"),
            (std::vector<std::string>{"#^Name^0010^Changed^DE", "0x100001,a,b,c,d,e,f,g,h,i,j,k,Text"}));
  EXPECT_EQ(Read(app, "TAuditAppName"), std::vector<std::string>{"NameInst"});
  EXPECT_EQ(Tool.Failures, 0u);
}

TEST_F(InstallTest, RefusedHeadersAreReportedAndTheOthersInstalled) {
  WriteFile(lsc_ + "/bad1.lsc", "#Name^0010^NameInst^DE\nline\n");
  WriteFile(lsc_ + "/bad2.lsc", "#^..\\..\\ORG^0010^X^EN\nline\n");
  WriteFile(lsc_ + "/pn_en.lsc", "#^Pellan Instrumentation^000A^PellanInst^EN\n");
  EXPECT_EQ(InstallLogSchemas(lsc_.c_str()), 1);
  EXPECT_EQ(Tool.Failures, 2u);
  EXPECT_EQ(Read("\\T1\\Logging Services\\Applications\\Pellan Instrumentation", "TAuditAppSchemaEn").size(), 1u);
  EXPECT_EQ(Objects("\\T1\\Logging Services\\Applications").size(), 3u);  // nothing made from a bad header
}

TEST_F(InstallTest, NamesThatAreNoLogSchemaFilesAreSkipped) {
  WriteFile(lsc_ + "/.lsc", "#^Dot^0010^Dot^EN\n");
  WriteFile(lsc_ + "/readme.txt", "#^Readme^0010^Readme^EN\n");
  WriteFile(lsc_ + "/quil_en.lsc.orig", "x\n");
  EXPECT_EQ(InstallLogSchemas(lsc_.c_str()), 1);
  EXPECT_EQ(Tool.Failures, 0u);
  EXPECT_EQ(Objects("\\T1\\Logging Services\\Applications").size(), 3u);
  EXPECT_TRUE(Read(kQuillon, "TAuditAppSchemaEn").empty());
}

TEST_F(InstallTest, AFolderNamedLikeAFileLeavesTheInstalledTextsAlone) {
  WriteFile(lsc_ + "/quil_en.lsc", "0xB0001,1,2,3,4,5,6,7,8,9,10,11,Created\n");
  ASSERT_EQ(InstallLogSchemas(lsc_.c_str()), 1);
  std::string other = dir_.File("other");
  mkdir(other.c_str(), 0700);
  mkdir((other + "/quil_en.lsc").c_str(), 0700);
  EXPECT_EQ(InstallLogSchemas(other.c_str()), 1);
  EXPECT_EQ(Tool.Failures, 1u);
  EXPECT_EQ(Read(kQuillon, "TAuditAppSchemaEn").size(), 1u);
}

TEST_F(InstallTest, UnreadableDirectoryIsAFailure) {
  EXPECT_EQ(InstallLogSchemas(dir_.File("missing").c_str()), 1);
  EXPECT_EQ(Tool.Failures, 1u);
  EXPECT_EQ(InstallLogSchemas(nullptr), 0);
}

TEST_F(InstallTest, AWriteTheDirectoryRefusesIsAFailure) {
  WriteFile(lsc_ + "/quil_xx.lsc", "line\n");  // no attribute TAuditAppSchemaXX
  EXPECT_EQ(InstallLogSchemas(lsc_.c_str()), 1);
  EXPECT_EQ(Tool.Failures, 1u);
  EXPECT_NE(display_.Failures.at(0).find("TAuditAppSchemaxx"), std::string::npos) << display_.Failures.at(0);
}

}  // namespace
