// What tesscfg's tests share: scratch folders, running this build's programs,
// a fresh directory store made by the real dxbadmin, a display that records
// what the routines report, and a fixture that opens a store in-process with
// the administrator logged in, as tesscfg does.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "display.h"
#include "dxb.h"
#include "taudit/testsupport.h"

namespace tooltest {

constexpr const char* kTree = "T1";
constexpr const char* kServer = "\\T1\\ORG\\SRV1";
constexpr const char* kAdmin = "Admin.ORG";
constexpr const char* kAdminPassword = "Adm1n-pass-7Q";
constexpr const char* kServices = "\\T1\\Logging Services";
constexpr const char* kLoggingServer = "\\T1\\Logging Services\\Srv1 Logging Server";

using taudit_test::ProgramResult;
using taudit_test::ReadFile;
using taudit_test::RunProgram;
using taudit_test::TempDir;
using taudit_test::WriteFile;

// A new store at `store` with tree T1, organization ORG, server SRV1 and the
// administrator Admin (password kAdminPassword).
bool CreateStore(const std::string& store);
// The whole store as dxbadmin dump text.
std::string DumpStore(const std::string& store);

// Records progress rows, headings, dialogs and failures; answers the
// confirmation dialog with `ConfirmAnswer`.
class RecordingDisplay : public ConfigDisplay {
 public:
  void StartScreens() override {}
  void EndScreens() override {}
  void ClearScreen() override {}
  void SetProgressRow(int row) override { Rows.push_back(row); }
  void Heading(int message) override;
  void Item(std::string_view name, std::string_view result) override;
  void ProgressText(int column, std::string_view text) override;
  int ConfirmDialog(int message) override;
  void ShowMessageWindow(int message) override { Windows.push_back(message); }
  void Failure(std::string_view text) override { Failures.emplace_back(text); }
  int LoginForm() override { return 0; }
  void MainMenu() override {}
  int CreateServerForm() override { return 0; }

  // Items whose name is `name`, with their results.
  std::vector<std::string> ResultsOf(const std::string& name) const;
  // How many items had this result.
  int Count(const std::string& result) const;
  void Clear();

  int ConfirmAnswer = CONFIRM_ENTER;
  std::vector<int> Rows, Headings, Dialogs, Windows;
  std::vector<std::pair<std::string, std::string>> Items;
  std::vector<std::string> Texts, Failures;
};

// A fresh store opened in-process (TAUDIT_DXB_STORE, a server secret under
// the scratch folder), the tool state as tesscfg sets it up, the
// administrator logged in, and a recording display.
class ConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The values of an attribute, read as the administrator.
  std::vector<std::string> Read(const std::string& object, const std::string& attribute);
  bool Exists(const std::string& object);
  std::string ClassOf(const std::string& object);
  // Every object below `container` (absolute names, in creation order).
  std::vector<std::string> Objects(const std::string& container);
  std::string Dump() { return DumpStore(store_); }
  // The log-schema folder of the repository.
  static std::string RepositorySchemas();

  TempDir dir_;
  std::string run_;  // this set-up's folder in dir_
  std::string store_, secret_;
  int runs_ = 0;
  RecordingDisplay display_;
  DXBValueStruct* list_ = nullptr;
};

}  // namespace tooltest
