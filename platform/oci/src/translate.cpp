// Statement translation (see translate.h).
#include "translate.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

namespace {

// Rewrites a SQL text in one pass from left to right, copying it to the output and replacing only
// placeholders and two type names. Quoted runs, comments and dollar-quoted texts are recognised
// first and copied whole, so the later branches never look inside them. The same skipping lets the
// classification find the first keyword behind leading comments, blanks and parentheses. No state
// is kept between calls.
bool WordStart(char c) { return isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool WordChar(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }
bool NameChar(char c) { return WordChar(c) || c == '#'; }

bool Is(std::string_view word, const char* keyword) {
  return word.size() == strlen(keyword) && strncasecmp(word.data(), keyword, word.size()) == 0;
}

// The end of the quoted run that starts at sql[at] (its closing quote
// included; a doubled quote inside continues it), or the end of the text.
size_t QuotedEnd(std::string_view sql, size_t at) {
  // The search stops at the first matching quote, so 'it''s :x' is taken as two adjacent runs,
  // 'it' and 's :x', whose copies join up unchanged.
  char quote = sql[at];
  size_t end = sql.find(quote, at + 1);
  return end == std::string_view::npos ? sql.size() : end + 1;
}

// The end of a comment or dollar-quoted text that starts at sql[at], or at
// itself when none starts there.
size_t SkippedEnd(std::string_view sql, size_t at) {
  if (sql.compare(at, 2, "--") == 0) {
    size_t end = sql.find('\n', at);
    return end == std::string_view::npos ? sql.size() : end + 1;
  }
  if (sql.compare(at, 2, "/*") == 0) {
    size_t end = sql.find("*/", at + 2);
    return end == std::string_view::npos ? sql.size() : end + 2;
  }
  // A dollar after a word character belongs to a name such as a$b and opens nothing.
  if (sql[at] == '$' && (at == 0 || !WordChar(sql[at - 1]))) {
    size_t tagEnd = at + 1;
    // The tag may be empty, as in $$, but cannot start with a digit, so $1 is not taken for an
    // opening.
    if (tagEnd < sql.size() && WordStart(sql[tagEnd]))
      while (tagEnd < sql.size() && (isalnum(static_cast<unsigned char>(sql[tagEnd])) || sql[tagEnd] == '_'))
        ++tagEnd;
    if (tagEnd < sql.size() && sql[tagEnd] == '$') {
      std::string_view tag = sql.substr(at, tagEnd + 1 - at);
      size_t end = sql.find(tag, tagEnd + 1);
      return end == std::string_view::npos ? sql.size() : end + tag.size();
    }
  }
  return at;
}

StatementKind KindOf(std::string_view sql) {
  size_t at = 0;
  while (at < sql.size()) {
    if (isspace(static_cast<unsigned char>(sql[at])) || sql[at] == '(') {
      ++at;
      continue;
    }
    size_t skipped = SkippedEnd(sql, at);
    // No progress means that a real token starts here.
    if (skipped == at) break;
    at = skipped;
  }
  size_t end = at;
  while (end < sql.size() && WordChar(sql[end])) ++end;
  std::string_view word = sql.substr(at, end - at);
  for (const char* k : {"SELECT", "WITH", "VALUES", "TABLE"})
    if (Is(word, k)) return StatementKind::Query;
  for (const char* k : {"INSERT", "UPDATE", "DELETE", "MERGE"})
    if (Is(word, k)) return StatementKind::Change;
  return StatementKind::Other;
}

}  // namespace

TranslatedStatement TranslateStatement(std::string_view sql) {
  TranslatedStatement out;
  out.Kind = KindOf(sql);
  std::string& t = out.Text;
  t.reserve(sql.size() + 16);
  size_t at = 0;
  while (at < sql.size()) {
    char c = sql[at];
    if (c == '\'' || c == '"') {
      size_t end = QuotedEnd(sql, at);
      t.append(sql.substr(at, end - at));
      at = end;
      continue;
    }
    if (size_t end = SkippedEnd(sql, at); end != at) {
      t.append(sql.substr(at, end - at));
      at = end;
      continue;
    }
    if (c == ':') {
      // Both colons are consumed together; otherwise the second one in x::int would start a
      // placeholder named "int".
      if (at + 1 < sql.size() && sql[at + 1] == ':') {
        t.append("::");
        at += 2;
        continue;
      }
      size_t end = at + 1;
      while (end < sql.size() && NameChar(sql[end])) ++end;
      if (end == at + 1) {
        t.push_back(c);
        ++at;
        continue;
      }
      std::string name(sql.substr(at + 1, end - at - 1));
      for (char& n : name) n = char(tolower(static_cast<unsigned char>(n)));
      // With ":a, :B, :a" the names become a and b, and the second :a finds index 0 again, which
      // gives $1, $2, $1.
      size_t position = 0;
      while (position < out.Names.size() && out.Names[position] != name) ++position;
      if (position == out.Names.size()) out.Names.push_back(name);
      t.append("$").append(std::to_string(position + 1));
      at = end;
      continue;
    }
    if (WordStart(c) && (at == 0 || !WordChar(sql[at - 1]))) {
      size_t end = at;
      while (end < sql.size() && WordChar(sql[end])) ++end;
      std::string_view word = sql.substr(at, end - at);
      size_t next = end;
      while (next < sql.size() && isspace(static_cast<unsigned char>(sql[next]))) ++next;
      // The look ahead to "(" does not move the copy position, so "VARCHAR2 (5)" keeps its blank
      // and becomes "VARCHAR (5)".
      if (Is(word, "VARCHAR2") && next < sql.size() && sql[next] == '(') {
        t.append("VARCHAR");
        at = end;
        continue;
      }
      // At least one blank must separate the words; the blanks go with them, so "long   raw"
      // becomes "BYTEA". A LONG without RAW is copied as it is.
      if (Is(word, "LONG") && next > end) {
        size_t rawEnd = next;
        while (rawEnd < sql.size() && WordChar(sql[rawEnd])) ++rawEnd;
        if (Is(sql.substr(next, rawEnd - next), "RAW")) {
          t.append("BYTEA");
          at = rawEnd;
          continue;
        }
      }
      t.append(word);
      at = end;
      continue;
    }
    t.push_back(c);
    ++at;
  }
  return out;
}
