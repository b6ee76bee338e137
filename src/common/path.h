// Lexical operations on slash-separated paths; nothing here touches the file system.
#pragma once

#include <string>
#include <string_view>

namespace fendrel {

// The lexical clean-up of a path: runs of slashes become one, "." elements
// are dropped, ".." removes the element before it (at the root it stays at
// the root; in a relative path a leading ".." is kept), no trailing slash
// remains. "" gives ".".
std::string clean_path(std::string_view path);

// The last element of `path`, byte by byte: "" gives ".", trailing slashes
// are ignored, a path of slashes only gives "/".
std::string_view base_name(std::string_view path);

}  // namespace fendrel
