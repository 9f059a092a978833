// Compiled-in page files: served decompressed, per request, with their content type.
#include "platform/desktop/embedded.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace platform::desktop;

std::vector<std::uint8_t> compress(const std::string& text) {
  // The buffer is sized by the encoder's worst-case bound, and BrotliEncoderCompress writes the
  // actual length back into size for the resize. The call uses quality 11 and a 22-bit window in
  // text mode.
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

TEST(EmbeddedFiles, DecompressPerRequestWithTheirContentType) {
  // A 100000-byte page checks that a long file comes back whole. The first ten bytes of a real
  // stream form an incomplete stream and must yield no file, as must an unknown path or one
  // without the leading slash.
  const std::string page(100000, 'x');
  const auto page_stream = compress(page);
  const auto script_stream = compress("export {};\n");
  std::vector<std::uint8_t> truncated(page_stream.begin(), page_stream.begin() + 10);
  const std::vector<EmbeddedFile> files = {
      {"/index.html", page_stream},
      {"/main.js", script_stream},
      {"/broken.js", truncated},
  };
  const auto index = serve_embedded(files, "/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->bytes, page);
  // The content type follows the extension: .html gives text/html and .js gives text/javascript.
  EXPECT_EQ(index->content_type, "text/html");
  const auto script = serve_embedded(files, "/main.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->bytes, "export {};\n");
  EXPECT_EQ(script->content_type, "text/javascript");
  EXPECT_FALSE(serve_embedded(files, "/broken.js"));
  EXPECT_FALSE(serve_embedded(files, "/other.html"));
  EXPECT_FALSE(serve_embedded(files, "index.html"));
}

} // namespace
