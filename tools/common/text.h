// Song texts for a terminal or a JSON document: song files hold Latin-1 or
// UTF-8 and sometimes control bytes.
#pragma once

#include <string>

namespace tools {

// Valid UTF-8 stays as it is; any other byte is taken as Latin-1 and
// converted. Control characters become spaces, so a text stays on its line.
std::string printableText(const char* text);

// Characters (code points) in a UTF-8 text, taken as one column each.
size_t textColumns(const std::string& utf8);

// The first `columns` characters of a UTF-8 text.
std::string cutToColumns(const std::string& utf8, size_t columns);

}  // namespace tools
