// Requests and responses of the local server, and the builders the routes
// answer with. Header names are kept in lower case, the form in which the
// transport writes them.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include "server/frame_channel.hpp"
#include "tiv_k27_core/sync_status.hpp"

namespace tiv_k27_app::server {

// One parsed request: method, target (path and query), version, headers, body.
using Request = boost::beast::http::request<boost::beast::http::string_body>;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A streamed body: one data chunk per frame taken from an event-stream
// client's channel, until the channel is finished. Dropping it drops the
// channel's receiving end.
struct StreamBody {
  FrameReceiver frames;
};

// A complete body sent straight from an open file: its first `size` bytes.
// The descriptor is closed with the last copy of the body.
struct FileBody {
  struct Descriptor {
    int fd = -1;
    explicit Descriptor(int fd) : fd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor();
  };
  std::shared_ptr<const Descriptor> file;
  std::uint64_t size = 0;
};

struct Response {
  unsigned status = 200;  // 100 to 999
  HeaderList headers;     // in the order added
  std::string body;       // the complete body, when neither `file` nor `stream` is set
  std::optional<FileBody> file;
  std::optional<StreamBody> stream;

  // First header with this name, compared ignoring ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

// A complete body holding exactly these bytes; empty gives length 0.
std::string body_from_bytes(std::string bytes);

// 200, the status JSON ("{}" if it cannot be encoded); content-type
// "application/json; charset=utf-8", cache-control "no-store, no-cache,
// must-revalidate", access-control-allow-origin "*".
Response json_status_response(const tiv_k27_core::sync::SyncStatus& status);

// The same headers with any status code and the compact JSON text of a value
// (objects print their keys in byte-wise ascending order); "{}" if it cannot
// be encoded.
Response json_value_response(unsigned status, const nlohmann::json& value);

// A record with its own JSON form keeps the key order of that form.
template <class T>
  requires requires(const T& t) {
    { t.to_json() } -> std::convertible_to<std::string>;
  }
Response json_value_response(unsigned status, const T& record);

// Status code and text; content-type "text/plain; charset=utf-8" and
// cache-control "no-store", nothing else.
Response text_response(unsigned status, std::string_view text);

// Shared by the JSON builders: the three JSON headers and the given text.
Response json_text_response(unsigned status, std::string json_text);

template <class T>
  requires requires(const T& t) {
    { t.to_json() } -> std::convertible_to<std::string>;
  }
Response json_value_response(unsigned status, const T& record) {
  std::string text;
  try {
    text = record.to_json();
  } catch (const std::exception&) {
    text = "{}";
  }
  return json_text_response(status, std::move(text));
}

}  // namespace tiv_k27_app::server
