// The program's fixed time limits, periods, capacities and size ceilings,
// pinned as literal values in one table: a changed constant shows here even
// where a behaviour test builds its fixture from the product's own constant.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "server/event_stream.hpp"
#include "server/shared_state.hpp"
#include "server/status_broadcast.hpp"
#include "startup/settings.hpp"
#include "support/env_guard.hpp"
#include "support/io_pool.hpp"
#include "support/temp_dir.hpp"
#include "tiv_k27_core/engine.hpp"
#include "tiv_k27_core/http_client.hpp"
#include "tiv_k27_core/self_update.hpp"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
namespace server = tiv_k27_app::server;
namespace http = tiv_k27_core::http;

struct Pinned {
  std::string name;
  std::variant<milliseconds, std::uint64_t, std::string> actual;
  std::variant<milliseconds, std::uint64_t, std::string> expected;
};

std::string show(const std::variant<milliseconds, std::uint64_t, std::string>& v) {
  if (auto* ms = std::get_if<milliseconds>(&v)) return std::to_string(ms->count()) + " ms";
  if (auto* n = std::get_if<std::uint64_t>(&v)) return std::to_string(*n);
  return std::get<std::string>(v);
}

TEST(FixedValues, TimeLimitsPeriodsCapacitiesAndCeilings) {
  tiv_k27_test::IoPool pool(1);
  tiv_k27_test::EnvGuard env;
  tiv_k27_test::TempDir tmp("k27-fixed-values");
  env.point_home_at(tmp / "home");
  env.unset("TIV_K27_SYNC_INTERVAL_S");

  // The clients as the program builds them, with their default settings.
  auto engine = tiv_k27_core::sync::K27SyncEngine::new_(pool.executor(), "http://127.0.0.1:1/m.json", tmp / "cache",
                                                        std::nullopt, "3.0.0", std::nullopt);
  ASSERT_TRUE(engine) << engine.error().message;
  auto proxy = server::make_proxy_client(pool.executor(), "3.0.0");
  ASSERT_TRUE(proxy) << proxy.error().message;
  const http::ClientOptions& engine_client = engine->http_client->options();
  const http::ClientOptions& proxy_client = (*proxy)->options();
  const server::ServerSettings settings;
  const tiv_k27_core::sync::UpdaterOptions updater;

  const std::vector<Pinned> table = {
      {"engine client connect limit", engine_client.connect_timeout, milliseconds(8000)},
      {"engine client whole-request limit", engine_client.total_timeout, milliseconds(45000)},
      {"client default connect limit", http::ClientOptions{}.connect_timeout, milliseconds(8000)},
      {"client default whole-request limit", http::ClientOptions{}.total_timeout, milliseconds(45000)},
      {"client default body ceiling", http::ClientOptions{}.max_body_bytes, std::uint64_t{536870912}},
      {"proxy client connect limit", proxy_client.connect_timeout, milliseconds(5000)},
      {"proxy client whole-request limit", proxy_client.total_timeout, milliseconds(10000)},
      {"proxied request limit", settings.proxy_request_timeout, milliseconds(6000)},
      {"event-stream keep-alive period", settings.sse_keepalive_period, milliseconds(15000)},
      {"event-stream keep-alive frame", std::string(server::kKeepAliveFrame), std::string(": keepalive\n\n")},
      {"per-client channel capacity", std::uint64_t{server::kClientChannelCapacity}, std::uint64_t{32}},
      {"status broadcast capacity", std::uint64_t{server::StatusBroadcast::kDefaultCapacity}, std::uint64_t{64}},
      {"status broadcast default", std::uint64_t{server::StatusBroadcast{}.capacity()}, std::uint64_t{64}},
      {"updater whole-request limit", updater.total_timeout, milliseconds(180000)},
      {"updater User-Agent", updater.user_agent, std::string("TIV-Zadaz-K27-Updater/3.0")},
      {"sync interval default (s)", tiv_k27_app::startup::sync_interval_from_env(), std::uint64_t{30}},
  };
  for (const Pinned& row : table) EXPECT_EQ(show(row.actual), show(row.expected)) << row.name;

  // The sync interval's floor.
  env.set("TIV_K27_SYNC_INTERVAL_S", "1");
  EXPECT_EQ(tiv_k27_app::startup::sync_interval_from_env(), 5u);
}

}  // namespace
