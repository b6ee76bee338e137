// The quoted form of a text, used wherever a message shows a value in quotes.
#pragma once

#include <string>
#include <string_view>

namespace fendrel {

// `text` between double quotes. A double quote and a backslash get a
// backslash before them; \a \b \f \n \r \t \v stand for those controls; other
// characters below U+0020, U+007F and each byte that is not part of valid
// UTF-8 become \xHH; other unprintable characters become \uHHHH (\UHHHHHHHH
// above U+FFFF). Printable characters (Unicode letters, marks, numbers,
// punctuation, symbols and the ASCII space) stand unchanged. Hex digits are
// lower case.
std::string quote(std::string_view text);

// `text` with each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace fendrel
