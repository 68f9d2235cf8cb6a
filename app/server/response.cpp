// Response builders of the local server.
#include "server/response.hpp"

#include <unistd.h>

#include "tiv_k27_core/lookups.hpp"

namespace tiv_k27_app::server {

// Scans in the order added, so a repeated name gives its first value. A header present with an
// empty value gives an empty string, not nullopt.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (tiv_k27_core::sync::equals_ignore_ascii_case(n, name)) return v;
  }
  return std::nullopt;
}

FileBody::Descriptor::~Descriptor() {
  // A negative fd marks a descriptor whose ownership was handed on, as file_answer does by
  // exchanging it for -1, so the file is closed once.
  if (fd >= 0) ::close(fd);  // read-only: nothing to lose on a close error
}

std::string body_from_bytes(std::string bytes) { return bytes; }

Response json_text_response(unsigned status, std::string json_text) {
  Response r;
  r.status = status;
  r.headers = {
      {"content-type", "application/json; charset=utf-8"},
      {"cache-control", "no-store, no-cache, must-revalidate"},
      {"access-control-allow-origin", "*"},
  };
  r.body = body_from_bytes(std::move(json_text));
  return r;
}

Response json_status_response(const tiv_k27_core::sync::SyncStatus& status) {
  std::string text;
  try {
    text = status.to_json();
  } catch (const std::exception&) {
    text = "{}";
  }
  return json_text_response(200, std::move(text));
}

Response json_value_response(unsigned status, const nlohmann::json& value) {
  std::string text;
  try {
    // The strict handler throws on invalid UTF-8. The catch then replaces the whole text with "{}"
    // but keeps the caller's status, so a 502 stays a 502.
    text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception&) {
    text = "{}";
  }
  return json_text_response(status, std::move(text));
}

Response text_response(unsigned status, std::string_view text) {
  Response r;
  r.status = status;
  // Without an access-control-allow-origin header here, apply_origin_policy leaves these answers
  // as built.
  r.headers = {
      {"content-type", "text/plain; charset=utf-8"},
      {"cache-control", "no-store"},
  };
  r.body = body_from_bytes(std::string(text));
  return r;
}

}  // namespace tiv_k27_app::server
