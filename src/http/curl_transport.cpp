// The HTTPS transport on libcurl (make_curl_transport, transport.h): one
// try of a request, with the redirects it follows and the words of its
// failure. Its parts are in curl/: the setup of each transfer
// (transfer_setup.h), the driver thread that runs them all
// (transfer_driver.h), the reading of a response (response_reader.h), the
// time limits (watchdogs.h), the answer that arrives while the body is
// still being sent (early_answer.h), redirects (redirect.h) and failures at
// the proxy (proxy_failure.h).
//
// round_trip runs on the caller's thread: it sets up each transfer, hands
// it to the driver, waits, and reads its outcome once the driver has handed
// it back.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "http/ca_bundle.h"
#include "http/curl/early_answer.h"
#include "http/curl/failure_text.h"
#include "http/curl/proxy_failure.h"
#include "http/curl/redirect.h"
#include "http/curl/response_reader.h"
#include "http/curl/transfer.h"
#include "http/curl/transfer_driver.h"
#include "http/curl/transfer_setup.h"
#include "http/proxy.h"
#include "http/transport.h"
#include "http/transport_error.h"

namespace fendrel::http {
namespace {

using curl::Transfer;

// Settings the environment gives, read once per process.
const ProxySettings& proxy_settings() { return ProxySettings::of_process(); }

// libcurl's global state, set up once per process before the first handle.
bool init_libcurl() {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return true;
}

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(TransportOptions options)
      : libcurl_ready_(init_libcurl()),
        stall_limit_(options.stall_limit),
        redaction_(std::make_shared<const RedactionPolicy>(std::move(options.redaction))),
        driver_(options.stall_limit) {
    CaLocations ca = find_ca_locations();
    ca_file_ = std::move(ca.file);
    ca_dir_ = std::move(ca.dir);
  }

  std::optional<std::string> route_of(const Url& url) const override {
    Expected<ProxyRoute> route = proxy_settings().route_for(url);
    return route ? route->describe() : route.error().text();
  }

  Status started() const override { return driver_.started(); }

  Expected<Response> round_trip(const Request& request) override {
    // The request's own URL, for failure texts (sanitized when shown).
    Url shown = request.url;
    shown.fragment.reset();
    const std::string shown_url = write_url(shown);

    // Redirects are followed here rather than by libcurl, which would follow
    // them to any host and scheme, turn a PUT into a GET on a 303, and send
    // the signed URL and the body along. Only a redirect to the request's own
    // scheme, host and port is followed, with the same method, headers and
    // body whatever its status; any other one is the final response.
    Url target = request.url;
    for (long redirects = 0;; ++redirects) {
      target.fragment.reset();
      // User information is never sent: libcurl would turn it into Basic
      // authentication, which the servers do not use, and a password must
      // not leave the machine.
      target.userinfo.reset();
      Transfer t;
      t.request = &request;
      t.url_text = write_url(target);
      Expected<Response> outcome = exchange(t, shown_url);
      if (!outcome) return outcome;

      std::optional<Url> next = curl::redirect_to_follow(t.easy, *outcome, target);
      if (!next) return outcome;
      if (redirects == curl::kMaxRedirects) {
        return fail(
            transport_error(request.method, shown_url, fmt::format("stopped after {} redirects", curl::kMaxRedirects)));
      }
      target = std::move(*next);
    }
  }

 private:
  // A failure of this transport, shown by its redaction policy.
  Error transport_error(std::string method, std::string url, std::string cause,
                        TransportError::Retry retry = TransportError::Retry::kWorthIt) const {
    return http::transport_error(std::move(method), std::move(url), std::move(cause), retry, redaction_);
  }

  // Runs one exchange and reads its outcome.
  Expected<Response> exchange(Transfer& t, const std::string& shown_url) {
    const Request& request = *t.request;
    // A proxy URL that does not parse fails before anything is sent, and
    // another try would not mend it. Once a proxy has refused the
    // credentials, no other tunnel asks it again: each would be one more
    // failed login for the user's account.
    Expected<ProxyRoute> route = proxy_settings().route_for(request.url);
    if (!route) {
      return fail(transport_error(request.method, shown_url, route.error().text(), TransportError::Retry::kNever));
    }
    t.proxy = std::move(route->proxy);
    if (t.proxy && credentials_refused_.load(std::memory_order_acquire)) {
      return fail(transport_error(request.method, shown_url, curl::credentials_refused(*t.proxy, {}),
                                  TransportError::Retry::kNever));
    }
    // Until the proxy has taken the credentials once, requests through it
    // go one at a time: a wrong password then costs one failed login, not
    // one per request in flight.
    std::unique_lock first_login(proxy_login_, std::defer_lock);
    if (t.proxy && t.proxy->user && !login_accepted_.load(std::memory_order_acquire)) {
      first_login.lock();
      if (credentials_refused_.load(std::memory_order_acquire)) {
        return fail(transport_error(request.method, shown_url, curl::credentials_refused(*t.proxy, {}),
                                    TransportError::Retry::kNever));
      }
    }
    Expected<Response> outcome = exchange_through(t, shown_url);
    if (first_login.owns_lock() && t.easy != nullptr) {
      long connect_code = 0;
      curl_easy_getinfo(t.easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
      const bool answered = connect_code == 200 || (request.url.scheme == "http" && outcome.has_value());
      if (answered) login_accepted_.store(true, std::memory_order_release);
    }
    return outcome;
  }

  // The exchange itself, once its proxy is known.
  Expected<Response> exchange_through(Transfer& t, const std::string& shown_url) {
    const Request& request = *t.request;
    const curl::TransferContext context{driver_.share(),        ca_file_,         ca_dir_, stall_limit_,
                                        driver_.close_reader(), driver_.sockets()};
    if (Status set_up = curl::set_up_transfer(t, context); !set_up) {
      return fail(transport_error(request.method, shown_url, set_up.error().text()));
    }
    driver_.run(t, request.cancel);

    if (t.abort_cause) return fail(transport_error(request.method, shown_url, t.abort_cause->text()));
    if (t.callback_failure) return fail(transport_error(request.method, shown_url, t.callback_failure->text()));
    if (std::optional<Response> refusal = curl::unread_refusal(t)) {
      return answer_of(t, std::move(*refusal), shown_url);
    }
    if (t.result != CURLE_OK && !t.body_cut) {
      std::string cause =
          t.error_buffer[0] != '\0' ? std::string(t.error_buffer.data()) : std::string(curl_easy_strerror(t.result));
      cause = curl::without_proxy_password(curl::scrub_cause(std::move(cause), request.url), t.proxy);
      if (t.proxy && !t.head_complete) {
        if (std::optional<curl::ProxyFailure> at_proxy = curl::proxy_failure(t, cause)) {
          if (at_proxy->refused_credentials) credentials_refused_.store(true, std::memory_order_release);
          return fail(transport_error(request.method, shown_url, at_proxy->cause, at_proxy->retry));
        }
      }
      // Once a whole head has arrived, what fails is the reading of its
      // body: that read error is the failure itself, with no request frame
      // around it (it is still retried like a transport failure). The
      // exception is a refusal that came while the body was still being
      // sent: a server that refuses a body answers early and then closes,
      // and the answer, not the broken sending, is what the user needs. A
      // success that came before the whole body was sent is not believed:
      // the sending failed, so the try did.
      if (!t.head_complete) return fail(transport_error(request.method, shown_url, std::move(cause)));
      if (!(t.answered_early && t.result == CURLE_SEND_ERROR)) return fail(Error::message(std::move(cause)));
      if (t.head_status < 300) return fail(transport_error(request.method, shown_url, std::move(cause)));
    }
    // libcurl 7.88 takes a connection closed inside the head, once the
    // status line has come, as the end of a whole answer: a "201 Created"
    // whose head never ended would pass for a request that succeeded.
    if (!t.head_complete) {
      return fail(transport_error(request.method, shown_url, "the connection closed inside the response head"));
    }
    return answer_of(t, curl::finish_response(t), shown_url);
  }

  // The response of an exchange, or the proxy's refusal it is. An http
  // request through an HTTP proxy goes in absolute form, without a tunnel:
  // the proxy's 407 then comes as the response, read by libcurl or, when the
  // proxy refused before the body was sent and closed, left unread by it
  // (curl::unread_refusal). Either way it is the proxy's refusal of the
  // credentials, not the service's answer, and the login is not taken as
  // accepted (see exchange).
  Expected<Response> answer_of(const Transfer& t, Response response, const std::string& shown_url) {
    const Request& request = *t.request;
    if (t.proxy && response.status == 407 && request.url.scheme == "http" &&
        (t.proxy->scheme == "http" || t.proxy->scheme == "https")) {
      if (t.proxy->user) credentials_refused_.store(true, std::memory_order_release);
      return fail(transport_error(request.method, shown_url,
                                  curl::credentials_refused(*t.proxy, curl::asked_schemes(t.proxy_challenges)),
                                  TransportError::Retry::kNever));
    }
    return response;
  }

  const bool libcurl_ready_;
  std::optional<std::string> ca_file_;
  std::optional<std::string> ca_dir_;
  // Set once a proxy refused the credentials, or took them (see exchange).
  std::atomic<bool> credentials_refused_{false};
  std::atomic<bool> login_accepted_{false};
  std::mutex proxy_login_;
  const std::chrono::milliseconds stall_limit_;
  const std::shared_ptr<const RedactionPolicy> redaction_;
  curl::TransferDriver driver_;
};

}  // namespace

std::shared_ptr<Transport> make_curl_transport(TransportOptions options) {
  return std::make_shared<CurlTransport>(std::move(options));
}

}  // namespace fendrel::http
