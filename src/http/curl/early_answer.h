// An answer that libcurl leaves unread.
//
// A server that refuses a large body (an expired signature, say) answers at
// once and closes the connection without reading the rest of the body; its
// kernel then resets the connection as more of the body arrives. libcurl looks for
// something to read before each send, but when the answer and the reset both
// land after that look, libcurl 7.88 fails the send and closes the connection
// without reading the answer that waits there. A reset empties only the
// sending side: the answer is still in the receive queue. So it is read
// when the send fails: from the TLS session before libcurl ends it, or from a
// plain connection's socket as libcurl closes it (the two callbacks below,
// on the driver thread). Then unread_refusal() reads those bytes as a
// response, on the caller's thread.
#pragma once

#include <curl/curl.h>

#include <optional>

#include "http/curl/transfer.h"
#include "http/message.h"

namespace fendrel::http::curl {

// libcurl's debug callback (CURLOPT_DEBUGFUNCTION, `user` is the Transfer),
// for its texts only, on the driver thread: the one that says a send failed
// is the moment to read an answer left unread. Over TLS that text comes
// twice: first from the socket, from within the TLS write (the session is
// busy then), and once more when the write has returned. The head of a
// proxy's answer to CONNECT goes to note_proxy_challenge (proxy_failure.h).
int note_debug_text(CURL* easy, curl_infotype type, char* data, size_t size, void* user);

// libcurl's socket closing (CURLOPT_CLOSESOCKETFUNCTION, `user` is the
// driver's close-reader slot), for every connection, on the driver thread:
// reads the answer left unread on the one whose send has just failed.
int close_socket(void* user, curl_socket_t socket);

// The response that the ended transfer `t` left unread when its send
// failed, when there is one: an HTTP/1 refusal (status 300 or more) whose
// head is whole. Its body may be cut short, which is then counted as left
// out. A success is not taken from an answer that came before the body was
// sent. Through a proxy, its Proxy-Authenticate lines are noted in
// t.proxy_challenges (a proxy's 407 to an http request is such an answer).
std::optional<Response> unread_refusal(Transfer& t);

}  // namespace fendrel::http::curl
