// The statement text as the driver writes it, turned into the text the
// PostgreSQL server takes: only placeholders and the two type names differ.
#pragma once

#include <string>
#include <string_view>
#include <vector>

enum class StatementKind {
  Query,   // SELECT, WITH, VALUES, TABLE: runs through a cursor
  Change,  // INSERT, UPDATE, DELETE, MERGE: runs with a commit
  Other,   // DDL and the rest: runs on its own
};

struct TranslatedStatement {
  std::string Text;                // with $1, $2, ... for the placeholders
  std::vector<std::string> Names;  // placeholder names (lower case) by position - 1
  StatementKind Kind = StatementKind::Other;
};

// ":name" outside string literals, quoted identifiers, dollar-quoted texts and
// comments becomes "$n", n the position of the name's first appearance (names
// compare without regard to case; "::" is a cast and stays); the word
// VARCHAR2 followed by "(" becomes VARCHAR; LONG RAW becomes BYTEA. Nothing
// else changes.
TranslatedStatement TranslateStatement(std::string_view sql);
