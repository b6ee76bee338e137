// The hosts a request reaches without its proxy: those a NO_PROXY list
// names, and loopback hosts. Plain functions, used on any thread.
#pragma once

#include <string_view>

#include "http/url.h"

namespace fendrel::http {

// True when the NO_PROXY list `no_proxy` covers a request to `url`. The list
// is "*" alone (every host) or entries separated by commas or blanks:
//   example.com, .example.com   that name and every name below it
//   192.168.1.7, 10.0.0.0/8     an address, or the addresses under a prefix
//   2001:db8::1, 2001:db8::/32  likewise for IPv6, with or without brackets
//   example.com:8443            any of the forms above (IPv6 in brackets)
//   [2001:db8::1]:8443          with a port: requests to that port only; a
//                               URL without a port goes to 80 (http) or 443
// Names compare without case and without a trailing dot. This is what
// libcurl does with the list (its noproxy.c), except that libcurl ignores
// ports and so never matches an entry that has one.
bool no_proxy_lists(std::string_view no_proxy, const Url& url);

// True for "localhost" (any case), 127.0.0.0/8, ::1 and IPv4-mapped
// loopback; IPv6 hosts may carry their brackets.
bool is_loopback_host(std::string_view host);

}  // namespace fendrel::http
