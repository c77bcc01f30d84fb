// Name resolution and the small checks on schema names (see names.h).
#include "names.h"

#include "dxb.h"

namespace dxb {
namespace {

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

bool IsComponent(std::string_view c) {
  if (c.empty() || c == "." || c == "..") return false;
  for (char ch : c)
    if (ch == '\\' || IsControl(ch)) return false;
  return true;
}

// Appends the components of `path` ("a\b\c"), checking each one.
bool AppendComponents(std::string_view path, std::string& out) {
  while (!path.empty()) {
    size_t end = path.find('\\');
    std::string_view part = path.substr(0, end);
    if (!IsComponent(part)) return false;
    out += '\\';
    out += part;
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
    if (path.empty()) return false;  // "a\\" inside: an empty component
  }
  return true;
}

}  // namespace

std::string FoldCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = Fold(c);
  return out;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

int ResolveName(std::string_view tree, std::string_view context, std::string_view name,
                std::string& out) {
  out.clear();
  if (name.empty()) return DXB_ERR_ILLEGAL_NAME;
  std::string resolved;
  if (name == ".") {
    resolved = context.empty() ? "\\" + std::string(tree) : std::string(context);
  } else {
    // One trailing backslash is allowed: "\T1\" is the root, "\T1\A\" is "\T1\A".
    if (name.size() > 1 && name.back() == '\\') name.remove_suffix(1);
    if (name.front() == '\\') {
      name.remove_prefix(1);
      size_t end = name.find('\\');
      std::string_view first = name.substr(0, end);
      if (first.empty()) return DXB_ERR_ILLEGAL_NAME;
      if (!EqualNoCase(first, tree)) return DXB_ERR_DIFFERENT_TREE;
      resolved = "\\" + std::string(tree);
      if (end != std::string_view::npos && !AppendComponents(name.substr(end + 1), resolved))
        return DXB_ERR_ILLEGAL_NAME;
    } else {
      resolved = context.empty() ? "\\" + std::string(tree) : std::string(context);
      if (!AppendComponents(name, resolved)) return DXB_ERR_ILLEGAL_NAME;
    }
  }
  if (resolved.size() >= DXB_NAME_BYTES) return DXB_ERR_ILLEGAL_NAME;
  out = std::move(resolved);
  return DXB_OK;
}

std::string_view ParentName(std::string_view absolute) {
  size_t last = absolute.rfind('\\');
  if (last == 0 || last == std::string_view::npos) return {};
  return absolute.substr(0, last);
}

std::string_view LastComponent(std::string_view absolute) {
  size_t last = absolute.rfind('\\');
  return last == std::string_view::npos ? absolute : absolute.substr(last + 1);
}

std::string SubtreeLow(std::string_view key) { return std::string(key) + '\\'; }
std::string SubtreeHigh(std::string_view key) { return std::string(key) + ']'; }

bool IsSchemaName(std::string_view name) {
  if (name.empty() || name.size() >= DXB_SCHEMA_NAME_BYTES) return false;
  for (char c : name)
    if (c == '\\' || IsControl(c)) return false;
  return true;
}

bool IsTreeName(std::string_view name) {
  return name.size() < DXB_TREE_NAME_BYTES && IsComponent(name);
}

bool IsObjectIdentifier(std::string_view oid) {
  if (oid.empty()) return true;
  if (oid.size() >= DXB_SCHEMA_NAME_BYTES) return false;
  bool digitSeen = false;
  for (char c : oid) {
    if (c >= '0' && c <= '9') {
      digitSeen = true;
    } else if (c == '.' && digitSeen) {
      digitSeen = false;
    } else {
      return false;
    }
  }
  return digitSeen;
}

}  // namespace dxb
