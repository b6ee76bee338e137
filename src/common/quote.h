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

// What visible_text() does with a line feed.
enum class LineFeed {
  kEscaped,  // shown as \n
  kKept,     // stands, for a caller that splits and indents the lines itself
};

// `text` as quote() shows it, without the quotes around it: every character
// that quote() escapes is escaped the same way, but a double quote and a
// backslash stand as themselves. For a name or a path shown bare in a line
// (a file name in a failure line), so that neither control characters nor
// invisible or bidirectional ones (U+202E would show "xe.gpj" as "jpg.ex")
// reach the terminal raw.
std::string visible_text(std::string_view text, LineFeed line_feed = LineFeed::kEscaped);

// `text` with the characters that would steer a terminal or hide what the
// text says shown as quote() writes them: bytes below 0x20 (\x1b, \r, ...),
// U+007F and the C1 controls U+0080..U+009F (\u009b), a byte 0x80..0x9F that
// is not part of valid UTF-8 (\x9b), format characters (Unicode category Cf:
// the bidirectional embeddings, overrides, isolates and marks, zero-width
// characters, U+FEFF), the line and paragraph separators U+2028 and U+2029,
// and private-use and unassigned code points (\u202e, \U000f0000). Tab, line
// feed and a carriage return right before a line feed stand, as does
// everything else, byte for byte: no quotes are added and a backslash is not
// doubled. For text that came from the network.
std::string with_visible_controls(std::string_view text);

// `text` with each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace fendrel
