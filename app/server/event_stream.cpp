// Status event stream: forwarder task and streamed body.
#include "server/event_stream.hpp"

#include <random>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/shared_state.hpp"

namespace tiv_k27_app::server {

namespace asio = boost::asio;

// Sends status changes to a client as server-sent events, with keep-alive frames in between. The
// route takes a copy of the current status, subscribes to the broadcast and starts a detached
// task, which writes frames into a channel whose other end becomes the response body. The task
// sends the initial status first, then serves the broadcast and the timer until a send fails or
// the broadcast closes. A status that cannot be turned into JSON gives no frame and is skipped.
std::optional<std::string> status_frame(const SyncStatus& status) {
  std::string json;
  try {
    json = status.to_json();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::string frame;
  // The fixed text around the JSON takes 24 characters, so this reserve holds the whole frame.
  frame.reserve(json.size() + 25);
  frame += "event: k27_sync\ndata: ";
  frame += json;
  frame += "\n\n";
  return frame;
}

asio::awaitable<void> sse_status_task(SyncStatus initial, StatusReceiver receiver, FrameSender sender,
                                      std::chrono::milliseconds keepalive_period) {
  if (auto frame = status_frame(initial)) {
    if (!co_await sender.send(std::move(*frame))) co_return;
  }

  using clock = std::chrono::steady_clock;
  const auto period = std::max(keepalive_period, std::chrono::milliseconds(1));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next_tick = clock::now();  // the first tick is due at once
  std::optional<clock::time_point> timer_armed_for;
  // The timer wakes the task through the receiver's own wake-up, so one wait
  // covers both sources.
  const auto wake = receiver.waker();
  // So does the body's end: a closed client's forwarder ends at once and
  // releases its subscription and channel.
  sender.on_close(wake);
  std::mt19937 rng{std::random_device{}()};
  std::bernoulli_distribution status_first_draw(0.5);

  for (;;) {
    if (sender.closed()) co_return;
    std::optional<BroadcastResult> received;
    bool tick_due = false;
    auto test_status = [&] {
      received = receiver.try_recv();
      return received.has_value();
    };
    auto test_tick = [&] {
      tick_due = clock::now() >= next_tick;
      return tick_due;
    };
    if (status_first_draw(rng)) {
      if (!test_status()) test_tick();
    } else {
      if (!test_tick()) test_status();
    }

    if (received) {
      if (auto* status = std::get_if<SyncStatus>(&*received)) {
        if (auto frame = status_frame(*status)) {
          if (!co_await sender.send(std::move(*frame))) co_return;
        }
      } else if (std::holds_alternative<BroadcastClosed>(*received)) {
        co_return;
      }
      // Lagged: the dropped statuses are lost for this client; go on.
      continue;
    }
    if (tick_due) {
      // The schedule stays on whole periods from the timer's creation.
      next_tick += period;
      // A named local: g++ 12 may destroy a temporary of a co_await expression twice.
      std::string keep_alive(kKeepAliveFrame);
      if (!co_await sender.send(std::move(keep_alive))) co_return;
      continue;
    }

    if (timer_armed_for != next_tick) {
      timer.expires_at(next_tick);
      timer.async_wait([wake](const boost::system::error_code& ec) {
        if (!ec) wake();
      });
      timer_armed_for = next_tick;
    }
    co_await receiver.wait();
  }
}

StreamBody sse_body_stream(FrameReceiver receiver) { return StreamBody{std::move(receiver)}; }

asio::awaitable<Response> event_stream_route(std::shared_ptr<SharedAppState> state) {
  SyncStatus copy = state->current_status.read();
  const auto executor = co_await asio::this_coro::executor;
  StatusReceiver receiver = state->status_broadcast.subscribe(executor);
  auto [sender, frames] = make_frame_channel(executor, kClientChannelCapacity);
  // The task owns its copy of the status and its channel ends, and the period is read here, so it
  // does not need the shared state pointer.
  asio::co_spawn(executor,
                 sse_status_task(std::move(copy), std::move(receiver), std::move(sender),
                                 state->settings.sse_keepalive_period),
                 asio::detached);

  Response r;
  r.status = 200;
  r.headers = {
      {"content-type", "text/event-stream; charset=utf-8"},
      {"cache-control", "no-cache, no-store"},
      {"connection", "keep-alive"},
      {"access-control-allow-origin", "*"},
  };
  r.stream = sse_body_stream(std::move(frames));
  co_return r;
}

}  // namespace tiv_k27_app::server
