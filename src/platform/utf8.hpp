#pragma once
// UTF-8 checks and lossy decoding of byte strings that come from outside (files, child output).
// Plain functions; any thread may call them.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The sequence that starts at `bytes[at]`: a whole well-formed character (`valid`), or else the
// maximal subpart of an ill-formed one, which is at least one byte long.
struct Utf8Step {
  std::size_t length;
  bool valid;
};
Utf8Step utf8_step(std::string_view bytes, std::size_t at);

bool is_valid_utf8(std::string_view bytes);

// The text with every maximal ill-formed subsequence replaced by one U+FFFD, the way the
// Unicode standard recommends.
std::string utf8_lossy(std::string_view bytes);

// The code points of the text, each maximal ill-formed subsequence read as one U+FFFD.
std::u32string utf8_code_points(std::string_view bytes);

} // namespace platform
