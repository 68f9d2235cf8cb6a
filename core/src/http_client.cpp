// HTTP client over libcurl's multi interface.
//
// One dedicated thread owns the curl multi handle and every easy handle: it
// adds queued transfers, runs curl_multi_perform, drains curl_multi_info_read
// and sleeps in curl_multi_poll. Callers on any thread queue a transfer under a
// mutex and wake the thread with curl_multi_wakeup; the finished transfer's
// outcome is posted to the awaiting coroutine's executor. So no runtime thread
// ever waits on the network and no curl handle is touched by two threads.
#include "tiv_k27_core/http_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

namespace tiv_k27_core::http {

namespace asio = boost::asio;

namespace {

using Outcome = std::expected<Response, Failure>;

constexpr long kMaxRedirects = 20;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// A request header curl would send as given: a token name and a value free of
// control characters other than tab (a CR or LF would split the request).
std::optional<std::string> header_problem(const std::string& name, const std::string& value) {
  if (name.empty()) return "request header with an empty name";
  for (unsigned char c : name)
    if (!is_token_char(c)) return "invalid request header name " + name;
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return "invalid value of request header " + name;
  return std::nullopt;
}

std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::once_flag g_curl_init;

struct UrlHandle {
  CURLU* u = curl_url();
  ~UrlHandle() {
    if (u) curl_url_cleanup(u);
  }
  std::optional<std::string> part(CURLUPart which) const {
    char* text = nullptr;
    if (curl_url_get(u, which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  }
};

// Why `url` is not an absolute http or https URL with a host, or nothing.
// Parsed without any scheme guessing: "127.0.0.1:8080/x" has no scheme and
// "localhost:8080/x" names the scheme "localhost"; both are refused.
std::optional<std::string> web_url_problem(const UrlHandle& h) {
  auto scheme = h.part(CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return "not an http or https URL";
  auto host = h.part(CURLUPART_HOST);
  if (!host || host->empty()) return "URL without a host";
  return std::nullopt;
}

std::optional<std::string> web_url_problem(const std::string& url) {
  UrlHandle h;
  if (!h.u) return "out of memory while parsing the URL";
  if (CURLUcode rc = curl_url_set(h.u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return "malformed URL (" + std::string(curl_url_strerror(rc)) + ")";
  return web_url_problem(h);
}

// The absolute http or https URL a redirect's Location names, resolved against
// the URL that answered; nothing when it cannot be resolved or names another
// scheme (such a redirect is not followed).
std::optional<std::string> resolve_redirect(const std::string& base, const std::string& location) {
  if (location.empty()) return std::nullopt;
  UrlHandle h;
  if (!h.u || curl_url_set(h.u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  // The flags of curl's own redirect handling: spaces are taken and encoded.
  if (curl_url_set(h.u, CURLUPART_URL, location.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK)
    return std::nullopt;
  if (web_url_problem(h)) return std::nullopt;
  return h.part(CURLUPART_URL);
}

struct Transfer {
  std::uint64_t id = 0;
  Request request;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  Response response;
  unsigned head_status = 0;  // status line of the head being read
  bool in_head = false;      // between a status line and the blank line ending it
  bool final_head = false;   // the last complete head is the final response's
  bool skipped = false;      // stopped on purpose after a non-success head
  bool too_large = false;    // stopped: the body passed the request's limit
  bool out_of_memory = false;  // stopped: holding the body failed
  std::uint64_t max_body = 0;  // the request's body limit
  std::string url_now;       // URL of the current hop
  std::optional<std::string> redirect_target;  // resolved Location of the head being read
  long redirects = 0;        // redirects followed so far
  // End of the whole-request limit, shared by every hop of a redirect chain.
  std::optional<std::chrono::steady_clock::time_point> deadline;

  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  std::move_only_function<void(Outcome)> complete;

  ~Transfer() {
    if (header_list) curl_slist_free_all(header_list);
    if (easy) curl_easy_cleanup(easy);
  }

  static bool is_followed_status(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  }

  // Whether the head just completed is a redirect that will be followed: one
  // of the redirect statuses with a Location that resolves to an http or
  // https URL. Others (300, 304, a redirect without a usable target) are
  // final responses.
  bool will_follow() const { return is_followed_status(head_status) && redirect_target.has_value(); }

  void resolve_location() {
    redirect_target.reset();
    if (!is_followed_status(head_status)) return;
    for (const auto& [n, v] : response.headers)
      if (iequals(n, "location")) {
        redirect_target = resolve_redirect(url_now, v);
        return;
      }
  }

  // Content-Length of the final head, when it is one plain decimal number.
  std::optional<std::uint64_t> declared_length() const {
    auto value = response.header("content-length");
    if (!value || value->empty() || value->size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : *value) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  }

  void finish(Outcome outcome) {
    if (complete) {
      auto c = std::move(complete);
      complete = nullptr;
      c(std::move(outcome));
    }
  }

  Failure failure(std::string message) const {
    Failure f;
    f.stage = final_head ? FailureStage::Body : FailureStage::BeforeHead;
    f.status = final_head ? response.status : 0;
    if (final_head) f.headers = response.headers;
    f.body_too_large = too_large;
    f.message = one_line(std::move(message));
    return f;
  }

  // The callbacks run inside libcurl: nothing may be thrown out of them. A
  // failed allocation ends this transfer with an error instead.
  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    try {
      return t->take_header_line(std::string_view(data, size * count));
    } catch (...) {
      t->out_of_memory = true;
      return 0;
    }
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * count;
    if (!t->final_head) return len;
    if (t->response.body.size() + len > t->max_body) {
      t->too_large = true;
      return 0;
    }
    try {
      t->response.body.append(data, len);
    } catch (...) {
      t->out_of_memory = true;
      return 0;
    }
    return len;
  }

  size_t take_header_line(std::string_view data) {
    Transfer* t = this;
    const size_t len = data.size();
    std::string_view line = data;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (line.starts_with("HTTP/")) {
      // A new response head (an interim 1xx, a redirect hop or the final one):
      // only the headers of the last one are kept.
      t->response.headers.clear();
      t->redirect_target.reset();
      t->in_head = true;
      t->final_head = false;
      t->head_status = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        unsigned code = 0;
        size_t i = sp + 1, digits = 0;
        for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && digits < 4; ++i, ++digits)
          code = code * 10 + static_cast<unsigned>(line[i] - '0');
        t->head_status = code;
      }
      return len;
    }
    if (!t->in_head) return len;  // trailers after a body are not kept
    if (line.empty()) {
      t->in_head = false;
      if (t->head_status >= 100 && t->head_status < 200) return len;  // interim response
      t->resolve_location();
      if (t->will_follow()) return len;
      t->final_head = true;
      t->response.status = t->head_status;
      t->response.reason = reason_phrase(t->head_status);
      if (t->request.skip_body_unless_success && (t->head_status < 200 || t->head_status > 299)) {
        t->skipped = true;
        return 0;  // stops the transfer: the body is not wanted
      }
      if (t->request.method == "HEAD") return len;  // no body follows
      if (auto declared = t->declared_length()) {
        if (*declared > t->max_body) {
          t->too_large = true;
          return 0;  // refused on its head: nothing of the body is read
        }
        // Held whole by design: one allocation of the declared size instead
        // of growth by doubling. A lying length only costs a smaller buffer.
        t->response.body.reserve(static_cast<size_t>(*declared));
      }
      return len;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->response.headers.empty()) {
      auto& value = t->response.headers.back().second;
      auto more = trim_ows(line);
      if (!more.empty()) {
        if (!value.empty()) value += ' ';
        value += more;
      }
      return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
    return len;
  }

};

// Owns the curl thread and the multi handle.
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine(asio::any_io_executor executor, ClientOptions options)
      : executor_(std::move(executor)), options_(std::move(options)) {}

  ~Engine() { stop(); }

  Status start() {
    std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi_ = curl_multi_init();
    if (!multi_) return fail("cannot create the HTTP client (curl_multi_init failed)");
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      curl_multi_cleanup(multi_);
      multi_ = nullptr;
      return fail("cannot start the HTTP client thread", e.what());
    }
    return {};
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    if (multi_) curl_multi_wakeup(multi_);
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        // Never reached in practice (nothing on the curl thread owns the
        // client); the thread still uses the multi handle, so it is kept.
        thread_.detach();
        return;
      }
      thread_.join();
    }
    if (multi_) {
      curl_multi_cleanup(multi_);
      multi_ = nullptr;
    }
  }

  const ClientOptions& options() const { return options_; }

  template <class Handler>
  void submit(Request request, Handler handler) {
    auto work = asio::prefer(asio::get_associated_executor(handler, executor_),
                             asio::execution::outstanding_work.tracked);
    auto transfer = std::make_unique<Transfer>();
    transfer->request = std::move(request);
    auto cancelled = transfer->cancelled;

    auto slot = asio::get_associated_cancellation_slot(handler);
    transfer->complete = [handler = std::move(handler), work = std::move(work)](Outcome outcome) mutable {
      asio::post(work, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
        auto s = asio::get_associated_cancellation_slot(handler);
        if (s.is_connected()) s.clear();
        std::move(handler)(std::move(outcome));
      });
    };

    std::uint64_t id;
    {
      std::lock_guard lock(mutex_);
      id = transfer->id = ++next_id_;
      if (stopping_) {
        transfer->finish(std::unexpected(transfer->failure("the HTTP client has been shut down")));
        return;
      }
      if (slot.is_connected()) {
        slot.assign([weak = weak_from_this(), cancelled, id](asio::cancellation_type type) {
          if (type == asio::cancellation_type::none) return;
          cancelled->store(true);
          if (auto engine = weak.lock()) engine->cancel(id);
        });
      }
      added_.push_back(std::move(transfer));
      // Woken under the lock: once stop() has set stopping_, nobody else
      // touches the multi handle, which stop() then cleans up.
      curl_multi_wakeup(multi_);
    }
  }

  void cancel(std::uint64_t id) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      cancels_.push_back(id);
      curl_multi_wakeup(multi_);
    }
  }

 private:
  void run() {
    for (;;) {
      std::deque<std::unique_ptr<Transfer>> added;
      std::deque<std::uint64_t> cancels;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        added.swap(added_);
        cancels.swap(cancels_);
      }
      for (auto& t : added) begin(std::move(t));
      for (auto id : cancels) abandon(id, "the request was cancelled");

      int running = 0;
      curl_multi_perform(multi_, &running);
      drain();
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    // Shut down: every transfer still queued or in flight ends with a failure.
    std::deque<std::unique_ptr<Transfer>> added;
    {
      std::lock_guard lock(mutex_);
      added.swap(added_);
    }
    for (auto& t : added) t->finish(std::unexpected(t->failure("the HTTP client has been shut down")));
    for (auto& [easy, t] : active_) {
      curl_multi_remove_handle(multi_, easy);
      t->finish(std::unexpected(t->failure("the HTTP client has been shut down")));
    }
    active_.clear();
  }

  void begin(std::unique_ptr<Transfer> t) {
    if (t->cancelled->load()) {
      t->finish(std::unexpected(t->failure("the request was cancelled")));
      return;
    }
    if (auto problem = setup(*t)) {
      t->finish(std::unexpected(t->failure(*problem)));
      return;
    }
    scrub_idle_connections();
    CURLMcode mc = curl_multi_add_handle(multi_, t->easy);
    if (mc != CURLM_OK) {
      t->finish(std::unexpected(t->failure(curl_multi_strerror(mc))));
      return;
    }
    CURL* easy = t->easy;
    active_.emplace(easy, std::move(t));
  }

  // Configures the easy handle; gives a failure text when that is impossible.
  std::optional<std::string> setup(Transfer& t) {
    const Request& r = t.request;
    t.easy = curl_easy_init();
    if (!t.easy) return "cannot create an HTTP transfer (curl_easy_init failed)";
    CURL* e = t.easy;
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption opt, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(e, opt, value);
    };
    set(CURLOPT_ERRORBUFFER, t.errbuf);
    set(CURLOPT_PRIVATE, static_cast<void*>(&t));
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_URL, r.url.c_str());
    t.url_now = r.url;
    t.max_body = r.max_body_bytes.value_or(options_.max_body_bytes);
    // Only web schemes, for the first URL and every redirect target alike.
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects are followed here, hop by hop (see drain), so that only the
    // redirect statuses are followed and the time limit spans the whole chain.
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (r.path_as_is) set(CURLOPT_PATH_AS_IS, 1L);
    if (!options_.user_agent.empty()) set(CURLOPT_USERAGENT, options_.user_agent.c_str());
    if (options_.connect_timeout.count() > 0)
      set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    auto total = r.timeout.value_or(options_.total_timeout);
    if (total.count() > 0) {
      t.deadline = std::chrono::steady_clock::now() + total;
      set(CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
    }
    if (r.method == "HEAD") set(CURLOPT_NOBODY, 1L);
    else set(CURLOPT_HTTPGET, 1L);
    for (const auto& [name, value] : r.headers) {
      // "Name;" is curl's way to send a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      curl_slist* next = curl_slist_append(t.header_list, line.c_str());
      if (!next) return "out of memory while building request headers";
      t.header_list = next;
    }
    if (t.header_list) set(CURLOPT_HTTPHEADER, t.header_list);
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close_socket);
    set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    if (rc != CURLE_OK) return std::string(curl_easy_strerror(rc));
    return std::nullopt;
  }

  void drain() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode result = msg->data.result;
      auto it = active_.find(easy);
      if (it == active_.end()) continue;
      std::unique_ptr<Transfer> t = std::move(it->second);
      active_.erase(it);
      // Read while the handle still knows its connection.
      if (result == CURLE_OK) note_idle_connection(easy);
      curl_multi_remove_handle(multi_, easy);
      if (result == CURLE_OK && !t->final_head && !t->in_head && t->will_follow()) {
        if (auto problem = follow(*t)) {
          t->finish(std::unexpected(t->failure(*problem)));
        } else {
          active_.emplace(easy, std::move(t));
        }
        continue;
      }
      if (result == CURLE_OK && t->final_head) {
        t->finish(std::move(t->response));
      } else if (t->skipped) {
        t->response.body.clear();
        t->finish(std::move(t->response));
      } else if (result == CURLE_OK && t->head_status != 0 && !t->in_head) {
        // Defensive: a complete head that was not taken as final is the answer.
        t->response.status = t->head_status;
        t->response.reason = reason_phrase(t->head_status);
        t->finish(std::move(t->response));
      } else if (t->too_large) {
        t->finish(std::unexpected(
            t->failure("response body exceeds the limit of " + std::to_string(t->max_body) + " bytes")));
      } else if (t->out_of_memory) {
        t->response.body = std::string();  // gives the memory back at once
        t->finish(std::unexpected(t->failure("out of memory while reading the response")));
      } else if (result == CURLE_OK) {
        t->finish(std::unexpected(t->failure("no HTTP response head received")));
      } else {
        std::string text = t->errbuf[0] ? std::string(t->errbuf) : std::string(curl_easy_strerror(result));
        t->finish(std::unexpected(t->failure(std::move(text))));
      }
    }
  }

  // Starts the next hop of a redirect on the same easy handle; gives a failure
  // text when the redirect cannot be followed.
  std::optional<std::string> follow(Transfer& t) {
    if (!t.redirect_target) return "redirect without a usable Location";
    if (t.redirects >= kMaxRedirects) return "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed";
    ++t.redirects;
    std::string next = std::move(*t.redirect_target);
    t.redirect_target.reset();
    t.url_now = next;
    CURLcode rc = curl_easy_setopt(t.easy, CURLOPT_URL, next.c_str());
    if (rc == CURLE_OK && t.deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*t.deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "Operation timed out while following redirects";
      rc = curl_easy_setopt(t.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    if (rc != CURLE_OK) return std::string(curl_easy_strerror(rc));
    t.response = Response{};
    t.head_status = 0;
    t.errbuf[0] = '\0';
    scrub_idle_connections();
    CURLMcode mc = curl_multi_add_handle(multi_, t.easy);
    if (mc != CURLM_OK) return std::string(curl_multi_strerror(mc));
    return std::nullopt;
  }

  // An HTTP/1 connection kept alive after a complete answer goes back to
  // curl's pool. Curl takes a pooled connection with unread input for a
  // clean one, and the bytes a server sent beyond its declared length would
  // then be read as the next answer. So every connection that went idle is
  // looked at before the next transfer is added (the only moment curl can
  // hand it out): one with input waiting misbehaved and is shut down, which
  // curl's own liveness check then sees, so it is closed instead of reused.
  void note_idle_connection(CURL* easy) {
    long version = 0;
    // A multiplexed (HTTP/2) connection carries other streams: never touched.
    if (curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK || version >= CURL_HTTP_VERSION_2_0)
      return;
    curl_socket_t sock = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD) return;
    idle_sockets_.insert(sock);
  }

  void scrub_idle_connections() {
    for (curl_socket_t sock : idle_sockets_) {
      pollfd p{sock, POLLIN, 0};
      int ready;
      do {
        ready = ::poll(&p, 1, 0);
      } while (ready < 0 && errno == EINTR);
      if (ready <= 0 || !(p.revents & POLLIN)) continue;
      char byte;
      ssize_t n;
      do {
        n = ::recv(sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      if (n > 0) ::shutdown(sock, SHUT_RDWR);
    }
    // From here on curl may give any of them to a new transfer, whose answer
    // is then legitimate input.
    idle_sockets_.clear();
  }

  // Curl closes every socket through here (the callback stays with the
  // connection), so a number in idle_sockets_ never names a reused descriptor.
  static int on_close_socket(void* user, curl_socket_t sock) {
    static_cast<Engine*>(user)->idle_sockets_.erase(sock);
    return ::close(sock);
  }

  void abandon(std::uint64_t id, const char* why) {
    for (auto it = active_.begin(); it != active_.end(); ++it) {
      if (it->second->id != id) continue;
      std::unique_ptr<Transfer> t = std::move(it->second);
      active_.erase(it);
      curl_multi_remove_handle(multi_, t->easy);
      t->finish(std::unexpected(t->failure(why)));
      return;
    }
  }

  asio::any_io_executor executor_;
  ClientOptions options_;
  CURLM* multi_ = nullptr;
  std::thread thread_;

  std::mutex mutex_;
  bool stopping_ = false;
  std::uint64_t next_id_ = 0;
  std::deque<std::unique_ptr<Transfer>> added_;
  std::deque<std::uint64_t> cancels_;

  // Touched only by the curl thread.
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;
  // Sockets of connections that went idle since a transfer was last added.
  std::unordered_set<curl_socket_t> idle_sockets_;
};

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
  ~CurlHttpClient() override { engine_->stop(); }

  // Not a coroutine itself: the returned awaitable starts later, perhaps after
  // the caller has dropped the client, so its frame holds the engine.
  asio::awaitable<std::expected<Response, Failure>> send(Request request) override {
    return send_on(engine_, std::move(request));
  }

  static asio::awaitable<std::expected<Response, Failure>> send_on(std::shared_ptr<Engine> engine, Request request) {
    // A request refused before anything is sent.
    auto refused = [](std::string text) {
      Failure f;
      f.message = std::move(text);
      return std::unexpected(std::move(f));
    };
    if (request.method != "GET" && request.method != "HEAD")
      co_return refused("unsupported request method " + request.method);
    if (auto problem = web_url_problem(request.url)) co_return refused(*problem);
    for (const auto& [name, value] : request.headers)
      if (auto problem = header_problem(name, value)) co_return refused(*problem);
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
        [&engine](auto handler, Request r) { engine->submit(std::move(r), std::move(handler)); }, asio::use_awaitable,
        std::move(request));
  }

  const ClientOptions& options() const override { return engine_->options(); }

 private:
  std::shared_ptr<Engine> engine_;
};

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

Result<std::shared_ptr<HttpClient>> make_http_client(asio::any_io_executor executor, ClientOptions options) {
  auto engine = std::make_shared<Engine>(std::move(executor), std::move(options));
  if (auto started = engine->start(); !started) return std::unexpected(started.error());
  return std::make_shared<CurlHttpClient>(std::move(engine));
}

}  // namespace tiv_k27_core::http
