// Dotted names into backslash names, and the order of values.
#include <string.h>

#include <string_view>

#include "chvcvr.h"

namespace {

char Upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

// The naming types a component may carry ("CN=admin"), dropped in the
// backslash form, whose names are typeless.
size_t NamingTypeLength(std::string_view component) {
  for (std::string_view type : {"CN=", "OU=", "O=", "L=", "C="})
    if (component.size() >= type.size() && EqualIgnoringCase(component.substr(0, type.size()), type))
      return type.size();
  return 0;
}

// Appends to a bounded output; false once it does not fit.
struct NameWriter {
  std::span<char> out;
  size_t length = 0;
  bool Append(std::string_view text) {
    if (text.size() >= out.size() - length) return false;
    memcpy(out.data() + length, text.data(), text.size());
    length += text.size();
    out[length] = '\0';
    return true;
  }
};

// The start of the component that ends at `end` (exclusive): the position
// after the last dot before it that no backslash escapes, or `start`.
size_t ComponentStart(std::string_view name, size_t start, size_t end) {
  size_t dot = end;
  for (size_t i = start; i < end; ++i) {
    if (name[i] == '\\') {
      ++i;  // escapes the next character
    } else if (name[i] == '.') {
      dot = i;
    }
  }
  return dot == end ? start : dot + 1;
}

// A component with its escapes taken: a backslash gives the next character.
// False for a trailing backslash or an empty component.
bool Unescape(std::string_view raw, char (&buffer)[CVR_NAME_CHARS + 1], std::string_view* out) {
  size_t n = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\\') {
      if (++i == raw.size()) return false;
      c = raw[i];
    }
    if (n == CVR_NAME_CHARS) return false;
    buffer[n++] = c;
  }
  *out = std::string_view(buffer, n);
  return n != 0;
}

}  // namespace

int CVRX500toDXB(const char* dotted, std::span<char> output, const char* tree) {
  if (output.empty()) return -1;
  output[0] = '\0';
  if (dotted == nullptr || *dotted == '\0') return 0;
  NameWriter w{output};
  if (!w.Append("\\") || !w.Append(tree)) return output[0] = '\0', -1;
  std::string_view name(dotted);
  if (EqualIgnoringCase(name, ".[Root].")) return w.Append("\\") ? int(w.length) : (output[0] = '\0', -1);

  // Components from the end of the name towards its start, so the output
  // lists them most general first. A dot at the very start adds none.
  size_t begin = name[0] == '.' ? 1 : 0;
  size_t end = name.size();
  for (bool first = true;; first = false) {
    size_t start = ComponentStart(name, begin, end);
    char buffer[CVR_NAME_CHARS + 1];
    std::string_view component;
    if (!Unescape(name.substr(start, end - start), buffer, &component)) return output[0] = '\0', -1;
    component.remove_prefix(NamingTypeLength(component));
    if (component.empty()) return output[0] = '\0', -1;
    bool isTree = first && EqualIgnoringCase(component, tree);
    if (!isTree && (!w.Append("\\") || !w.Append(component))) return output[0] = '\0', -1;
    if (start == begin) break;
    end = start - 1;  // before the dot
    if (end == begin) return output[0] = '\0', -1;  // "a..b": an empty component
  }
  return int(w.length);
}

int CVRCompareStrings(const char* const* a, const char* const* b) {
  const unsigned char* x = reinterpret_cast<const unsigned char*>(*a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(*b);
  for (;; ++x, ++y) {
    char cx = Upper(char(*x)), cy = Upper(char(*y));
    if (cx != cy) {
      if (*x == '\0') return -1;
      if (*y == '\0') return 1;
      return static_cast<unsigned char>(cx) < static_cast<unsigned char>(cy) ? -1 : 1;
    }
    if (*x == '\0') return 0;
  }
}

int CVRQuickCmp(const char* a, const char* b) { return CVRCompareStrings(&a, &b) == 0 ? 1 : 0; }
