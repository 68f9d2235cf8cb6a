// Asynchronous HTTP client over libcurl's multi interface.
// One client object serves many concurrent requests; a request is awaited
// with co_await and never blocks a runtime thread while it waits on the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tiv_k27_core/error.hpp"

namespace tiv_k27_core::http {

// Largest body a request holds unless it names a limit of its own: an answer
// whose size nothing trusted declares (a proxied answer) stays bounded.
inline constexpr std::uint64_t kDefaultMaxBodyBytes = std::uint64_t{512} << 20;

struct ClientOptions {
  std::string user_agent;  // empty: no User-Agent header
  // Limit for establishing the connection; zero: no limit of the client's own.
  std::chrono::milliseconds connect_timeout{8000};
  // Whole-request limit, from sending until the body has been read; zero: none.
  std::chrono::milliseconds total_timeout{45000};
  // Largest response body held; a longer one ends the request (Failure with
  // body_too_large).
  std::uint64_t max_body_bytes = kDefaultMaxBodyBytes;
};

struct Request {
  std::string method = "GET";  // "GET" or "HEAD"
  // An absolute "http://" or "https://" URL with a host; anything else (no
  // scheme, another scheme) is refused before anything is sent.
  std::string url;
  // Added request headers, sent in this order.
  std::vector<std::pair<std::string, std::string>> headers;
  // Replaces the client's whole-request limit for this request (zero: none).
  std::optional<std::chrono::milliseconds> timeout;
  // When set, a response whose status is outside 200..299 is returned as soon
  // as its head has arrived: its body is not read (Response::body stays empty).
  bool skip_body_unless_success = false;
  // When set, the URL's path is sent exactly as given: "." and ".." segments
  // are not removed.
  bool path_as_is = false;
  // Replaces the client's body limit for this request. A declared
  // Content-Length above the limit ends the request at its head; a body
  // that grows past it ends the request there.
  std::optional<std::uint64_t> max_body_bytes;
};

struct Response {
  unsigned status = 0;
  std::string reason;  // reason_phrase(status)
  // Headers of the final response (after redirects), names as received.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // First header with this name, compared ignoring ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

// Where a request failed: before the response head arrived, or while its body
// was being read (the head, and so the status, had arrived).
enum class FailureStage { BeforeHead, Body };

struct Failure {
  FailureStage stage = FailureStage::BeforeHead;
  std::string message;  // the client's own text
  unsigned status = 0;  // status of the head when stage == Body
  // Headers of that head when stage == Body, names as received.
  std::vector<std::pair<std::string, std::string>> headers;
  // The body was longer (or declared longer) than the request's limit.
  bool body_too_large = false;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request, follows redirects (http and https only, at most 20; a
  // redirect whose Location does not resolve to such a URL is not followed and
  // is the final answer),
  // honours the proxy environment and uses the system's root certificates.
  // Safe to call from several threads at once. The awaiting coroutine resumes
  // on its own executor. A cancellation signal on the awaiting operation
  // abandons the request (Failure with the stage reached so far). Destroying
  // the client ends requests still in flight with a Failure.
  virtual boost::asio::awaitable<std::expected<Response, Failure>> send(Request request) = 0;
  virtual const ClientOptions& options() const = 0;
};

// Builds a client whose completions resume on `executor`.
Result<std::shared_ptr<HttpClient>> make_http_client(boost::asio::any_io_executor executor, ClientOptions options);

// Reason phrase for 300..511 per the fixed table, "<unknown status code>" otherwise
// (2xx codes have their standard phrases, e.g. "OK").
std::string reason_phrase(unsigned status);
// "404 Not Found"
std::string status_text(unsigned status);

}  // namespace tiv_k27_core::http
