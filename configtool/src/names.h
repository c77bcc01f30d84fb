// Names tesscfg works with: dotted names as administrators type them, the
// directory's backslash names, and the names derived from the directory
// server's own object.
#pragma once

#include <stddef.h>

#include <string>
#include <string_view>

// The absolute directory form of a dotted name (least significant component
// first, e.g. admin.org) in the tree `tree`: "\" + tree, then "\" + each
// component from the last to the first. A trailing dot says that the last
// component names the tree: both go. A leading dot is ignored; components are
// copied unchanged. An empty name gives "\" + tree.
std::string DottedNameToDN(std::string_view tree, std::string_view dotted);
// The same in the tool's tree; writes `out` and returns its length.
size_t DottedNameToDN(std::string_view dotted, std::string& out);

// The default short name of the logging-server object: the server object's
// last component (the whole name when it has no backslash) followed by
// " Logging Server", its first character upper-cased and the rest lower-cased
// up to the first white space: SRV1 gives "Srv1 Logging Server".
std::string DefaultLoggingServerName(std::string_view serverObjectName);
// The server object's name without the tree and its last component, without
// the separating backslashes: \T1\ORG\UNIT\SRV1 gives ORG\UNIT.
std::string ServerContextOf(std::string_view serverObjectName);

// Fills the tool's logging-server object name and server context from its
// server object name; returns 1.
int ReadConfiguration();

// A name that begins with a backslash is absolute; any other gets "\" + the
// tool's tree + "\" in front.
std::string AbsoluteName(std::string_view name);
// The name without its last component (the container of the object).
std::string ParentName(std::string_view name);
// The last component of a backslash name (the whole name without backslash).
std::string_view LastComponent(std::string_view name);
// Case-insensitive comparison of ASCII names, as the directory compares them.
bool SameName(std::string_view a, std::string_view b);
// Case-insensitive prefix test for options.
bool HasPrefix(std::string_view text, std::string_view prefix);
