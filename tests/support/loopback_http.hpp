// Test helper: a small blocking HTTP/1.1 client for servers on 127.0.0.1, one
// request per new connection, every read and write bounded in time; and a
// loopback port on which nothing listens.
//
//   auto r = tiv_k27_test::http_get(port, "/api/sync/status");
//   auto p = tiv_k27_test::http_request(port, "POST", "/api/sync/now", {{"origin", "..."}});
//   EXPECT_EQ(r.status, 200u);
//   EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/content_site.hpp"

namespace tiv_k27_test {

struct HttpResult {
  unsigned status = 0;
  HeaderList headers;  // in arrival order, names as received
  std::string body;
  // First header with this name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
  std::size_t header_count(std::string_view name) const;
};

// A loopback port on which nothing listens now: bound with port 0, read back
// and released.
std::uint16_t free_port();

// A plain blocking TCP connection to 127.0.0.1:port, for tests that drive the
// socket themselves; the caller closes it. Throws when it cannot connect.
int connect_loopback(std::uint16_t port);

// One request on a new connection to 127.0.0.1:port with a Host header and
// `headers`; a POST or a request with a body gets its Content-Length. The
// answer to a HEAD has no body. Every read and write is bounded by `limit`
// and retried when a signal interrupts it; transport errors throw.
HttpResult http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const HeaderList& headers = {}, const std::string& body = {},
                        std::chrono::milliseconds limit = std::chrono::seconds(15));

inline HttpResult http_get(std::uint16_t port, const std::string& target, const HeaderList& headers = {}) {
  return http_request(port, "GET", target, headers);
}

}  // namespace tiv_k27_test
