// Dotted-name conversion and the names derived from the server object.
#include "names.h"

#include <ctype.h>

#include <vector>

#include "toolstate.h"

std::string DottedNameToDN(std::string_view tree, std::string_view dotted) {
  std::string out = "\\";
  out += tree;
  if (!dotted.empty() && dotted.back() == '.') {
    dotted.remove_suffix(1);
    size_t dot = dotted.rfind('.');
    dotted = dot == std::string_view::npos ? std::string_view() : dotted.substr(0, dot);
  }
  if (!dotted.empty() && dotted.front() == '.') dotted.remove_prefix(1);
  if (dotted.empty()) return out;
  std::vector<std::string_view> components;
  for (size_t start = 0;;) {
    size_t dot = dotted.find('.', start);
    components.push_back(dotted.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (auto c = components.rbegin(); c != components.rend(); ++c) {
    out += '\\';
    out += *c;
  }
  return out;
}

size_t DottedNameToDN(std::string_view dotted, std::string& out) {
  out = DottedNameToDN(Tool.TreeName, dotted);
  return out.size();
}

std::string_view LastComponent(std::string_view name) {
  size_t slash = name.rfind('\\');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::string DefaultLoggingServerName(std::string_view serverObjectName) {
  std::string name(LastComponent(serverObjectName));
  name += " Logging Server";
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (i > 0 && isspace(c)) break;
    name[i] = static_cast<char>(i == 0 ? toupper(c) : tolower(c));
  }
  return name;
}

std::string ServerContextOf(std::string_view serverObjectName) {
  std::string_view rest = serverObjectName;
  if (!rest.empty() && rest.front() == '\\') rest.remove_prefix(1);
  size_t first = rest.find('\\');
  if (first == std::string_view::npos) return "";
  rest.remove_prefix(first + 1);
  size_t last = rest.rfind('\\');
  return last == std::string_view::npos ? "" : std::string(rest.substr(0, last));
}

int ReadConfiguration() {
  Tool.LoggingServerName = DefaultLoggingServerName(Tool.ServerObjectName);
  Tool.ServerContext = ServerContextOf(Tool.ServerObjectName);
  return 1;
}

std::string AbsoluteName(std::string_view name) {
  if (!name.empty() && name.front() == '\\') return std::string(name);
  std::string out = Tool.TreeNameWithBackslash;
  out += '\\';
  out += name;
  return out;
}

std::string ParentName(std::string_view name) {
  size_t slash = name.rfind('\\');
  return slash == std::string_view::npos ? std::string() : std::string(name.substr(0, slash));
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool HasPrefix(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameName(text.substr(0, prefix.size()), prefix);
}
