// The standard reason phrases of HTTP status codes, for status lines that
// carry none (HTTP/2's) and for messages that name a status. Used on any
// thread.
#pragma once

#include <string_view>

namespace fendrel::http {

// "Bad Gateway" for 502; empty for a code without a standard phrase.
std::string_view reason_phrase(long code);

}  // namespace fendrel::http
