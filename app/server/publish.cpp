// Run a sync pass, store, log and broadcast its status.
#include "server/publish.hpp"

#include "server/shared_state.hpp"
#include "server/sync_log.hpp"

namespace tiv_k27_app::server {

boost::asio::awaitable<SyncStatus> run_sync_and_publish(std::shared_ptr<SharedAppState> state, std::string trigger) {
  SyncStatus status = co_await state->engine.sync_once();
  state->current_status.replace(status);
  append_sync_log(*state, sync_log_entry(status, trigger));
  state->status_broadcast.send(status);
  co_return status;
}

}  // namespace tiv_k27_app::server
