// Quoting a string as a double-quoted literal for error messages.
#pragma once

#include <string>
#include <string_view>

namespace pcmflux {

// `text` (UTF-8) in double quotes, with '"' and '\' escaped by a backslash,
// tab, CR, LF and NUL as \t \r \n \0, and non-printable or combining
// characters as \u{hex}, so that a message shows exactly what was passed.
std::string quote_literal(std::string_view text);

}  // namespace pcmflux
