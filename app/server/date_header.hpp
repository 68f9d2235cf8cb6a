// The value of the date header every answer carries, formatted at most once
// per second and thread instead of once per answer.
#pragma once

#include <string_view>

namespace tiv_k27_app::server {

// http_date of the current second. The view stays valid on the calling thread
// until its next call.
std::string_view current_http_date();

}  // namespace tiv_k27_app::server
