// The local server's transport: the listening socket on 127.0.0.1, the
// accept loop, one HTTP/1.1 connection task per client (persistent
// connections, lower-case header names, a date header on every response,
// chunked framing for streamed bodies, no timeouts, no protocol upgrade) and
// the hand-over of each request to the router.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/response.hpp"
#include "tiv_k27_core/error.hpp"

namespace tiv_k27_app::server {

struct SharedAppState;

// Binds 127.0.0.1 on `port` (none or 0: the system chooses), starts the
// accept loop as a detached task on the calling coroutine's executor and
// gives the bound address. Fails with the system's error text when binding or
// reading the address fails; there is no retry and no other port.
boost::asio::awaitable<tiv_k27_core::Result<boost::asio::ip::tcp::endpoint>> start_asset_server(
    std::shared_ptr<SharedAppState> state, std::optional<uint16_t> port);

// For start-up: runs start_asset_server on `executor` and blocks the calling
// thread until it has the address. Must not be called from a thread that
// runs the executor's context.
tiv_k27_core::Result<boost::asio::ip::tcp::endpoint> start_asset_server_blocking(
    boost::asio::any_io_executor executor, std::shared_ptr<SharedAppState> state, std::optional<uint16_t> port);

// "127.0.0.1:PORT"
std::string address_text(const boost::asio::ip::tcp::endpoint& endpoint);

// Accepts forever; a failed accept is discarded and the next follows at once,
// except when descriptors, buffers or memory have run out (EMFILE, ENFILE,
// ENOBUFS, ENOMEM): then accepting pauses for 50 ms first.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor acceptor,
                                         std::shared_ptr<SharedAppState> state);

// Serves one connection until the client closes it, an input or output
// operation fails or a request cannot be parsed.
boost::asio::awaitable<void> connection_task(boost::asio::ip::tcp::socket socket,
                                             std::shared_ptr<SharedAppState> state);

// One request: a fresh copy of the state handle and the router's answer.
boost::asio::awaitable<Response> request_service(Request request, std::shared_ptr<SharedAppState> state,
                                                 uint16_t server_port);

// IMF-fixdate of the Date header: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::chrono::system_clock::time_point when);

}  // namespace tiv_k27_app::server
