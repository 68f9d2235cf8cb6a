// The one routine through which a sync pass is run and made visible: run the
// pass, store its status, log it, broadcast it, return it.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tiv_k27_core/sync_status.hpp"

namespace tiv_k27_app::server {

struct SharedAppState;

// Runs one pass of the state's engine and waits for it; replaces the stored
// status (write lock held only for the replacement); appends the pass line
// with `trigger`; sends a copy on the status broadcast (discarded when nobody
// is subscribed); returns the status. Calls may overlap: nothing serialises them.
boost::asio::awaitable<tiv_k27_core::sync::SyncStatus> run_sync_and_publish(std::shared_ptr<SharedAppState> state,
                                                                             std::string trigger);

}  // namespace tiv_k27_app::server
