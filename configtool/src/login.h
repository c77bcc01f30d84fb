// The administrator's login and where its password comes from.
//
// The password may be given with "-p:", but a command line is visible to
// every user of the machine; the setting TAUDIT_ADMIN_PASSWORD and standard
// input are the better sources. No path of the tool prints a password.
#pragma once

#include <stdio.h>

#include <optional>
#include <string>
#include <string_view>

enum class LoginResult {
  LoggedIn,
  Failed,        // the directory refused both name forms
  OldInterface,  // the directory library's interface is version 2 or later
};

// Logs the administrator in ("TESSCFG"): first the directory form of the
// dotted name, then, when `tryRelative`, the name as typed below the server
// object's container (\tree\context\name, or \tree\name for a server at the
// tree root). Sets Tool.Directory and Tool.AdministratorDN on success.
LoginResult AdministratorLogin(std::string_view typedName, const std::string& password, bool tryRelative);
// Releases the administrator's context.
void ReleaseLogin();

// The password from the first source that has one: the "-p:" value, the
// setting TAUDIT_ADMIN_PASSWORD, one line of `input` (read without echo, after
// a prompt on standard error, when it is a terminal). False when none gives
// one or it is longer than 256 characters.
bool ReadAdministratorPassword(const std::optional<std::string>& option, FILE* input, std::string& password);

// Reads one line of a password from `input` (its line end removed); on a
// terminal with `prompt` on standard error and echo off.
bool ReadSecretLine(FILE* input, const char* prompt, std::string& line);
