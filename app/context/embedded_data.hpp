// Constant data of the application context, generated at build time
// (see context.cmake): the start page as one brotli stream, the bytes of
// icons/icon.icns and the decoded RGBA pixels of icons/32x32.png.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tiv_k27_app::context::embedded {

extern const std::uint8_t index_html_br[];
extern const std::size_t index_html_br_size;

extern const std::uint8_t app_icon_icns[];
extern const std::size_t app_icon_icns_size;

extern const std::uint8_t window_icon_rgba[];
extern const std::size_t window_icon_rgba_size;
extern const std::uint32_t window_icon_width;
extern const std::uint32_t window_icon_height;

}  // namespace tiv_k27_app::context::embedded
