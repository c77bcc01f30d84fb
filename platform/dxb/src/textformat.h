// The text form of a whole tree that dxbadmin dump writes and dxbadmin load
// reads (described in README.md, "Directory library").
//
// One record per line, keywords and double-quoted strings; a class or an
// object record continues on the indented lines after it. Inside a string,
// "^" starts an escape (^^ ^" ^n ^r ^t ^xHH) and every other byte stands for
// itself, so directory names keep their backslashes as they are. Writing a
// TreeImage and parsing the text gives the same TreeImage, and the same
// text again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "embedded.h"

namespace dxb {

std::string WriteTreeText(const TreeImage& image);

// One object record as the dump writes it; a password hash is left out
// (a comment says that the object has a password).
std::string WriteObjectText(const TreeImage::Object& object);

// Parses a text into `image`. Returns true, or false with a message naming
// the line in `error`. A `wholeTree` text needs its tree, server and
// administrator lines; a text of changes to apply to a store may leave them
// out.
bool ParseTreeText(std::string_view text, TreeImage& image, std::string& error,
                   bool wholeTree = true);

// The rights named by `words` (the words of a grant record: browse, create,
// delete, password, supervisor for object rights; read, write, supervisor
// for attribute rights). False for a word that is none of them.
bool RightsFromWords(bool attributeRights, const std::vector<std::string>& words,
                     unsigned& rights);

}  // namespace dxb
