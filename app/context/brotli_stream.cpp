// Decompression of the brotli streams (RFC 7932) of the built-in asset table.
#include <brotli/decode.h>

#include <memory>

#include "context/app_context.hpp"

namespace tiv_k27_app::context {

// Feeds one whole brotli stream to a fresh decoder and gathers its output in pieces of at most
// 16384 bytes until the decoder reports an end state. A result comes back only when the stream
// ends exactly where its span ends; on failure the output gathered so far is dropped.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;

  std::string out;
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  for (;;) {
    std::uint8_t buffer[16384];
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // available_out is what the call left unused: after writing 100 bytes it is 16284, so 100 are
    // appended. This comes before the switch because the successful last call can deliver bytes
    // too.
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // One stream, nothing after it.
        if (available_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

}  // namespace tiv_k27_app::context
