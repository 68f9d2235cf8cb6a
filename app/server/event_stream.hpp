// The status event stream (GET /events/sync): the stored status at once,
// then one "k27_sync" event per published status and a keep-alive comment
// every period. Each client has its own forwarder task and its own channel
// of 32 frames, which the response body drains.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/frame_channel.hpp"
#include "server/response.hpp"
#include "server/status_broadcast.hpp"

namespace tiv_k27_app::server {

struct SharedAppState;

inline constexpr std::string_view kKeepAliveFrame = ": keepalive\n\n";
inline constexpr std::size_t kClientChannelCapacity = 32;

// "event: k27_sync\ndata: {compact status JSON}\n\n"; nothing when the status
// cannot be encoded.
std::optional<std::string> status_frame(const SyncStatus& status);

// The forwarder of one client: sends the status frame of `initial`, then
// loops over the broadcast and a keep-alive interval whose first tick is due
// at once (overdue ticks are delivered one after another), testing the two in
// an order drawn at random each time. Ends as soon as the body is gone (the
// receiving end dropped, even while nothing is to be sent) or the broadcast
// is closed.
boost::asio::awaitable<void> sse_status_task(SyncStatus initial, StatusReceiver receiver, FrameSender sender,
                                             std::chrono::milliseconds keepalive_period);

// The streamed response body over the channel's receiving end.
StreamBody sse_body_stream(FrameReceiver receiver);

// The route: copies the stored status, subscribes to the broadcast, spawns
// the forwarder and answers 200 with the streamed body.
boost::asio::awaitable<Response> event_stream_route(std::shared_ptr<SharedAppState> state);

}  // namespace tiv_k27_app::server
