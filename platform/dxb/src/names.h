// Directory names as the library's callers write them, and the one place
// that turns them into the absolute form the store keys objects by.
//
// Every backend sees absolute names only ("\" + tree + "\" + components);
// relative names, "." and a trailing backslash are settled here, before a
// call reaches the store (the rules are written down in dxb.h).
#pragma once

#include <string>
#include <string_view>

namespace dxb {

// ASCII case folding: names compare without regard to letter case, and
// bytes above 0x7F compare exactly.
std::string FoldCase(std::string_view text);
bool EqualNoCase(std::string_view a, std::string_view b);

// Resolves `name` to an absolute name of the tree `tree`. Relative names
// resolve against `context` (an absolute name, or empty for the tree root).
// Returns 0 and the name in `out`, or DXB_ERR_ILLEGAL_NAME /
// DXB_ERR_DIFFERENT_TREE. The tree component takes the stored spelling of
// `tree`; the other components keep the caller's spelling.
int ResolveName(std::string_view tree, std::string_view context, std::string_view name,
                std::string& out);

// For an absolute name that ResolveName produced: the parent's name (empty
// for the tree root) and the last component.
std::string_view ParentName(std::string_view absolute);
std::string_view LastComponent(std::string_view absolute);

// The key range [low, high) that holds exactly the names below `key` (a
// folded absolute name): every descendant's key starts with key + "\", and
// "]" is the byte after "\".
std::string SubtreeLow(std::string_view key);
std::string SubtreeHigh(std::string_view key);

// A class or attribute name: 1 to DXB_SCHEMA_NAME_BYTES - 1 bytes, no
// control character and no backslash.
bool IsSchemaName(std::string_view name);
// A tree name, also a name component: 1 to DXB_TREE_NAME_BYTES - 1 bytes.
bool IsTreeName(std::string_view name);
// An object identifier: empty, or dotted decimal arcs ("2.5.4.3") of at most
// DXB_SCHEMA_NAME_BYTES - 1 bytes.
bool IsObjectIdentifier(std::string_view oid);

}  // namespace dxb
