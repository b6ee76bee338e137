// The help text and the width it is laid out for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fendrel {

// The text width: COLUMNS when it is a signed 64-bit decimal integer (an
// optional sign and digits only; zero and negative values count as given),
// else `terminal_width` when it is not 0, else 80.
std::int64_t text_width(const std::optional<std::string>& columns, std::int64_t terminal_width);

// `text` broken into lines of at most `column` bytes at white space, greedily.
// A word longer than the column stands alone on its line. A column of 0
// counts as 80; a negative column means no breaks.
std::vector<std::string> wrap_words(std::string_view text, std::int64_t column);

// The help text for program `program` laid out for text width `width`.
std::string help_text(std::string_view program, std::int64_t width);

}  // namespace fendrel
