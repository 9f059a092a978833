#pragma once
// PNG encoding in memory. Any thread may call it.
#include "platform/result.hpp"

#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <span>
#include <vector>

namespace platform::image {

// Encodes 8-bit RGBA pixels (row by row from the top, 4 bytes per pixel) as a PNG file, as small
// as a screenshot can be made while the caller waits: each row gets the best of the five PNG
// filters by the usual estimate, and deflate's match finder runs where matches pay (flat areas,
// text, repeated widgets) while noisy spans (photos) are coded as literals.
//
// The rows are cut into strips that are compressed side by side into one deflate stream, each
// strip starting from the bytes before it as its dictionary. Given `helpers`, some strips
// are compressed on that pool while the calling thread works through the rest, and the call
// returns once every strip is done; it never waits for a helper that has not started, so a busy
// pool only slows it down. The bytes are the same however many threads took part.
Result<std::vector<std::uint8_t>> encode_png_rgba(std::span<const std::uint8_t> pixels,
                                                  std::uint32_t width, std::uint32_t height);
Result<std::vector<std::uint8_t>> encode_png_rgba(std::span<const std::uint8_t> pixels,
                                                  std::uint32_t width, std::uint32_t height,
                                                  boost::asio::thread_pool& helpers);

} // namespace platform::image
