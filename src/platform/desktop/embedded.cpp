/*
 * Looks up an embedded page file by its exact key, decompresses its Brotli stream with a new
 * decoder on every call, and pairs the bytes with a content type taken from the key's extension.
 */
#include "platform/desktop/embedded.hpp"

#include <brotli/decode.h>
#include <memory>

namespace platform::desktop {
namespace {

// Only ".html" and ".js" get a text type; any other key, e.g. "/app.css", is served as
// "application/octet-stream".
std::string content_type_of(std::string_view key) {
  if (key.ends_with(".html"))
    return "text/html";
  if (key.ends_with(".js"))
    return "text/javascript";
  return "application/octet-stream";
}

std::optional<std::string> decompress(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!decoder)
    return std::nullopt;
  std::string out;
  const std::uint8_t* next_in = stream.data();
  std::size_t available_in = stream.size();
  // Output drains through this buffer; each round appends what was written, so a file that
  // inflates to 40 KiB takes at least three rounds.
  std::uint8_t buffer[16384];
  for (;;) {
    std::uint8_t* next_out = buffer;
    std::size_t available_out = sizeof buffer;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    switch (result) {
    case BROTLI_DECODER_RESULT_SUCCESS:
      // Bytes after the end of the stream make it unreadable as a whole.
      if (available_in != 0)
        return std::nullopt;
      return out;
    case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
      continue;
    // The whole stream is handed over at once, so a decoder still wanting input means the stream
    // is cut short.
    case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
    case BROTLI_DECODER_RESULT_ERROR:
      return std::nullopt;
    }
  }
}

} // namespace

std::optional<ServedFile> serve_embedded(std::span<const EmbeddedFile> files,
                                         std::string_view key) {
  // A linear scan in which the first entry with the key wins; later duplicates are never reached.
  for (const auto& file : files) {
    if (file.key != key)
      continue;
    auto bytes = decompress(file.brotli);
    if (!bytes)
      return std::nullopt;
    return ServedFile{std::move(*bytes), content_type_of(key)};
  }
  return std::nullopt;
}

} // namespace platform::desktop
