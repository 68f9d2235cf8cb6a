// Date header text kept per thread and refreshed when the second changes.
#include "server/date_header.hpp"

#include <chrono>
#include <string>

#include "server/transport.hpp"

namespace tiv_k27_app::server {

std::string_view current_http_date() {
  using namespace std::chrono;
  // The clock is read on every call (a vDSO call); only the text is reused.
  const auto now = floor<seconds>(system_clock::now());
  thread_local sys_seconds formatted_for{seconds::min()};
  thread_local std::string text;
  if (now != formatted_for) {
    text = http_date(now);
    formatted_for = now;
  }
  return text;
}

}  // namespace tiv_k27_app::server
