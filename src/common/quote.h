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

// `text` with the characters that would steer a terminal shown as quote()
// writes them: bytes below 0x20 (\x1b, \r, ...), U+007F and the C1 controls
// U+0080..U+009F (\u009b), and a byte 0x80..0x9F that is not part of valid
// UTF-8 (\x9b). Tab, line feed and a carriage return right before a line
// feed stand, as does everything else, byte for byte: no quotes are added and
// a backslash is not doubled. For text that came from the network.
std::string with_visible_controls(std::string_view text);

// `text` with each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace fendrel
