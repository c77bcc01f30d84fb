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

#include "embedded.h"

namespace dxb {

std::string WriteTreeText(const TreeImage& image);

// Parses a text into `image`. Returns true, or false with a message naming
// the line in `error`.
bool ParseTreeText(std::string_view text, TreeImage& image, std::string& error);

}  // namespace dxb
