// Writing and parsing the dump text (see textformat.h).
#include "textformat.h"

#include <vector>

#include "backend.h"

namespace dxb {
namespace {

constexpr std::string_view kHeader = "# Directory tree, as written by dxbadmin dump.\n";
constexpr size_t kMaxLine = 1 << 20;

void Quote(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  out += '"';
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '^': out += "^^"; break;
      case '"': out += "^\""; break;
      case '\n': out += "^n"; break;
      case '\r': out += "^r"; break;
      case '\t': out += "^t"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += "^x";
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void Line(std::string& out, std::string_view keyword, std::string_view text) {
  out += keyword;
  out += ' ';
  Quote(out, text);
  out += '\n';
}

// One token of a line: a bare word or a quoted string.
struct Token {
  bool Quoted = false;
  std::string Text;
};

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool Tokenize(std::string_view line, std::vector<Token>& tokens, std::string& error) {
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (c == '"') {
      Token t;
      t.Quoted = true;
      ++i;
      for (;;) {
        if (i >= line.size()) {
          error = "unterminated string";
          return false;
        }
        char d = line[i++];
        if (d == '"') break;
        if (d == '\0') {
          // Values are texts, which a NUL would end: a dump could not hold it.
          error = "a NUL byte in a text";
          return false;
        }
        if (d != '^') {
          t.Text += d;
          continue;
        }
        if (i >= line.size()) {
          error = "unterminated string";
          return false;
        }
        char e = line[i++];
        switch (e) {
          case '^': t.Text += '^'; break;
          case '"': t.Text += '"'; break;
          case 'n': t.Text += '\n'; break;
          case 'r': t.Text += '\r'; break;
          case 't': t.Text += '\t'; break;
          case 'x': {
            int high = i < line.size() ? HexValue(line[i]) : -1;
            int low = i + 1 < line.size() ? HexValue(line[i + 1]) : -1;
            if (high < 0 || low < 0 || (high == 0 && low == 0)) {
              error = "bad ^x escape";
              return false;
            }
            t.Text += char(high * 16 + low);
            i += 2;
            break;
          }
          default:
            error = std::string("unknown escape ^") + e;
            return false;
        }
      }
      tokens.push_back(std::move(t));
    } else if (IsWordChar(c)) {
      Token t;
      while (i < line.size() && IsWordChar(line[i])) t.Text += line[i++];
      tokens.push_back(std::move(t));
    } else {
      error = std::string("unexpected character '") + c + "'";
      return false;
    }
  }
  return true;
}

// A cursor over one line's tokens.
class Reader {
 public:
  explicit Reader(const std::vector<Token>& tokens) : tokens_(tokens) {}
  bool AtEnd() const { return next_ >= tokens_.size(); }
  bool Word(std::string_view w) {
    if (AtEnd() || tokens_[next_].Quoted || tokens_[next_].Text != w) return false;
    ++next_;
    return true;
  }
  bool AnyWord(std::string& w) {
    if (AtEnd() || tokens_[next_].Quoted) return false;
    w = tokens_[next_++].Text;
    return true;
  }
  bool String(std::string& s) {
    if (AtEnd() || !tokens_[next_].Quoted) return false;
    s = tokens_[next_++].Text;
    return true;
  }

 private:
  const std::vector<Token>& tokens_;
  size_t next_ = 0;
};

struct RightWord {
  std::string_view Word;
  unsigned Bit;
};
constexpr RightWord kObjectRights[] = {{"browse", RIGHT_BROWSE},
                                       {"create", RIGHT_CREATE},
                                       {"delete", RIGHT_DELETE},
                                       {"password", RIGHT_PASSWORD},
                                       {"supervisor", RIGHT_SUPERVISOR}};
constexpr RightWord kAttributeRights[] = {
    {"read", RIGHT_READ}, {"write", RIGHT_WRITE}, {"supervisor", RIGHT_ATTRIBUTE_SUPERVISOR}};

template <size_t N>
void WriteRights(std::string& out, unsigned rights, const RightWord (&words)[N]) {
  for (const RightWord& w : words)
    if (rights & w.Bit) {
      out += ' ';
      out += w.Word;
    }
}

template <size_t N>
bool ReadRights(Reader& r, unsigned& rights, const RightWord (&words)[N]) {
  rights = 0;
  std::string w;
  while (r.AnyWord(w)) {
    bool known = false;
    for (const RightWord& rw : words)
      if (w == rw.Word) {
        rights |= rw.Bit;
        known = true;
      }
    if (!known) return false;
  }
  return r.AtEnd();
}

// One object record; `withHash`: the stored password hash too.
void WriteObject(std::string& out, const TreeImage::Object& o, bool withHash) {
  out += "object ";
  Quote(out, o.Name);
  out += " class ";
  Quote(out, o.Class);
  out += '\n';
  for (const InitialValue& v : o.Values) {
    out += "  value ";
    Quote(out, v.Attribute);
    out += ' ';
    Quote(out, v.Value);
    out += '\n';
  }
  if (o.PasswordFromInput)
    out += "  password input\n";
  else if (!o.PasswordHash.empty() && withHash)
    Line(out, "  password", o.PasswordHash);
  else if (!o.PasswordHash.empty())
    out += "  # has a password\n";
}

}  // namespace

std::string WriteObjectText(const TreeImage::Object& object) {
  std::string out;
  WriteObject(out, object, false);
  return out;
}

bool RightsFromWords(bool attributeRights, const std::vector<std::string>& words,
                     unsigned& rights) {
  std::vector<Token> tokens;
  for (const std::string& w : words) tokens.push_back({false, w});
  Reader r(tokens);
  return attributeRights ? ReadRights(r, rights, kAttributeRights)
                         : ReadRights(r, rights, kObjectRights);
}

std::string WriteTreeText(const TreeImage& image) {
  std::string out(kHeader);
  out += "format 1\n";
  Line(out, "tree", image.Tree);
  Line(out, "server", image.Server);
  Line(out, "administrator", image.Administrator);
  if (!image.Attributes.empty()) out += '\n';
  for (const TreeImage::Attribute& a : image.Attributes) {
    const AttributeDefinition& d = a.Definition;
    out += "attribute ";
    Quote(out, d.Name);
    out += d.Syntax == 'D' ? " name" : " text";
    if (!d.ObjectID.empty()) {
      out += " oid ";
      Quote(out, d.ObjectID);
    }
    if (d.Flags & ATTRIBUTE_SINGLE_VALUED) out += " single-valued";
    if (d.Flags & ATTRIBUTE_IMMEDIATE) out += " immediate";
    if (d.Flags & ATTRIBUTE_PUBLIC_READ) out += " public-read";
    out += '\n';
  }
  for (const TreeImage::Class& c : image.Classes) {
    const ClassDefinition& d = c.Definition;
    out += '\n';
    Line(out, "class", d.Name);
    Line(out, "  superclass", d.SuperClass);
    if (!d.ObjectID.empty()) Line(out, "  oid", d.ObjectID);
    if (d.Container) out += "  container\n";
    for (const std::string& n : d.Containment) Line(out, "  contained-by", n);
    for (const std::string& n : d.Naming) Line(out, "  naming", n);
    for (const std::string& n : d.Mandatory) Line(out, "  mandatory", n);
    for (const std::string& n : d.Optional) Line(out, "  optional", n);
  }
  if (!image.Extensions.empty()) out += '\n';
  for (const TreeImage::Extension& e : image.Extensions) {
    out += "add-optional ";
    Quote(out, e.Class);
    out += ' ';
    Quote(out, e.Attribute);
    out += '\n';
  }
  for (const TreeImage::Object& o : image.Objects) {
    out += '\n';
    WriteObject(out, o, true);
  }
  if (!image.Grants.empty()) out += '\n';
  for (const TreeImage::Grant& g : image.Grants) {
    out += "grant ";
    Quote(out, g.Object);
    out += " to ";
    Quote(out, g.Trustee);
    if (g.OnAttributes) {
      out += " attribute ";
      if (g.Attribute)
        Quote(out, *g.Attribute);
      else
        out += "all";
      WriteRights(out, g.Rights, kAttributeRights);
    } else {
      out += " object";
      WriteRights(out, g.Rights, kObjectRights);
    }
    out += '\n';
  }
  return out;
}

bool ParseTreeText(std::string_view text, TreeImage& image, std::string& error,
                   bool wholeTree) {
  image = TreeImage{};
  enum class Open { None, Class, Object } open = Open::None;
  bool formatSeen = false, treeSeen = false, serverSeen = false, administratorSeen = false;
  int lineNumber = 0;
  auto fail = [&](const std::string& message) {
    error = "line " + std::to_string(lineNumber) + ": " + message;
    return false;
  };

  while (!text.empty()) {
    ++lineNumber;
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) return fail("line too long");
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;

    std::vector<Token> tokens;
    std::string message;
    if (!Tokenize(line, tokens, message)) return fail(message);
    Reader r(tokens);
    std::string keyword;
    if (!r.AnyWord(keyword)) return fail("a line begins with a keyword");
    if (!formatSeen) {
      std::string version;
      if (keyword != "format" || !r.AnyWord(version) || !r.AtEnd())
        return fail("the text must begin with \"format 1\"");
      if (version != "1") return fail("unknown format " + version);
      formatSeen = true;
      continue;
    }

    auto one = [&](std::string& field, bool& seen) {
      if (seen) return fail("\"" + keyword + "\" given twice");
      if (!r.String(field) || !r.AtEnd()) return fail("\"" + keyword + "\" takes one string");
      seen = true;
      return true;
    };

    // Lines that continue a class record.
    if (keyword == "superclass" || keyword == "oid" || keyword == "container" ||
        keyword == "contained-by" || keyword == "naming" || keyword == "mandatory" ||
        keyword == "optional") {
      if (open != Open::Class) return fail("\"" + keyword + "\" outside a class");
      ClassDefinition& d = image.Classes.back().Definition;
      if (keyword == "container") {
        if (!r.AtEnd()) return fail("\"container\" takes nothing");
        d.Container = true;
        continue;
      }
      std::string s;
      if (!r.String(s) || !r.AtEnd()) return fail("\"" + keyword + "\" takes one string");
      if (keyword == "superclass") d.SuperClass = s;
      else if (keyword == "oid") d.ObjectID = s;
      else if (keyword == "contained-by") d.Containment.push_back(s);
      else if (keyword == "naming") d.Naming.push_back(s);
      else if (keyword == "mandatory") d.Mandatory.push_back(s);
      else d.Optional.push_back(s);
      continue;
    }
    // Lines that continue an object record.
    if (keyword == "value" || keyword == "password") {
      if (open != Open::Object) return fail("\"" + keyword + "\" outside an object");
      TreeImage::Object& o = image.Objects.back();
      if (keyword == "value") {
        InitialValue v;
        if (!r.String(v.Attribute) || !r.String(v.Value) || !r.AtEnd())
          return fail("\"value\" takes an attribute and a value");
        o.Values.push_back(std::move(v));
        continue;
      }
      if (o.PasswordFromInput || !o.PasswordHash.empty()) return fail("a second password");
      if (r.Word("input")) {
        o.PasswordFromInput = true;
      } else if (!r.String(o.PasswordHash) || o.PasswordHash.empty()) {
        return fail("\"password\" takes a hash or the word input");
      }
      if (!r.AtEnd()) return fail("\"password\" takes a hash or the word input");
      continue;
    }

    open = Open::None;
    if (keyword == "tree") {
      if (!one(image.Tree, treeSeen)) return false;
      image.TreeLine = lineNumber;
    } else if (keyword == "server") {
      if (!one(image.Server, serverSeen)) return false;
    } else if (keyword == "administrator") {
      if (!one(image.Administrator, administratorSeen)) return false;
    } else if (keyword == "attribute") {
      TreeImage::Attribute a;
      a.Line = lineNumber;
      std::string syntax;
      if (!r.String(a.Definition.Name) || !r.AnyWord(syntax) || (syntax != "text" && syntax != "name"))
        return fail("\"attribute\" takes a name and the syntax text or name");
      a.Definition.Syntax = syntax == "name" ? 'D' : 'S';
      if (r.Word("oid") && !r.String(a.Definition.ObjectID)) return fail("\"oid\" takes a string");
      std::string flag;
      while (r.AnyWord(flag)) {
        if (flag == "single-valued") a.Definition.Flags |= ATTRIBUTE_SINGLE_VALUED;
        else if (flag == "immediate") a.Definition.Flags |= ATTRIBUTE_IMMEDIATE;
        else if (flag == "public-read") a.Definition.Flags |= ATTRIBUTE_PUBLIC_READ;
        else return fail("unknown attribute flag \"" + flag + "\"");
      }
      if (!r.AtEnd()) return fail("unexpected text after the attribute");
      image.Attributes.push_back(std::move(a));
    } else if (keyword == "class") {
      TreeImage::Class c;
      c.Line = lineNumber;
      if (!r.String(c.Definition.Name) || !r.AtEnd()) return fail("\"class\" takes one string");
      image.Classes.push_back(std::move(c));
      open = Open::Class;
    } else if (keyword == "add-optional") {
      TreeImage::Extension e;
      e.Line = lineNumber;
      if (!r.String(e.Class) || !r.String(e.Attribute) || !r.AtEnd())
        return fail("\"add-optional\" takes a class and an attribute");
      image.Extensions.push_back(std::move(e));
    } else if (keyword == "object") {
      TreeImage::Object o;
      o.Line = lineNumber;
      if (!r.String(o.Name) || !r.Word("class") || !r.String(o.Class) || !r.AtEnd())
        return fail("\"object\" takes a name, the word class and a class");
      image.Objects.push_back(std::move(o));
      open = Open::Object;
    } else if (keyword == "grant") {
      TreeImage::Grant g;
      g.Line = lineNumber;
      if (!r.String(g.Object) || !r.Word("to") || !r.String(g.Trustee))
        return fail("\"grant\" takes an object, the word to and a trustee");
      if (r.Word("object")) {
        if (!ReadRights(r, g.Rights, kObjectRights))
          return fail("object rights are browse, create, delete, password and supervisor");
      } else if (r.Word("attribute")) {
        g.OnAttributes = true;
        std::string attribute;
        if (r.String(attribute))
          g.Attribute = attribute;
        else if (!r.Word("all"))
          return fail("\"attribute\" takes an attribute name or the word all");
        if (!ReadRights(r, g.Rights, kAttributeRights))
          return fail("attribute rights are read, write and supervisor");
      } else {
        return fail("a grant is of object or attribute rights");
      }
      image.Grants.push_back(std::move(g));
    } else {
      return fail("unknown keyword \"" + keyword + "\"");
    }
  }
  if (!formatSeen) return fail("the text must begin with \"format 1\"");
  if (wholeTree && (!treeSeen || !serverSeen || !administratorSeen)) {
    lineNumber = 0;
    return fail("the text needs its tree, server and administrator lines");
  }
  return true;
}

}  // namespace dxb
