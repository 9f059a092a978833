#include "platform/utf8.hpp"

namespace platform {

Utf8Step utf8_step(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(bytes[i]);
  };
  const unsigned char lead = byte(at);
  if (lead < 0x80)
    return {1, true};

  // The second byte's range depends on the lead byte, which rules out overlong forms,
  // surrogates and values above U+10FFFF; later bytes are plain continuation bytes.
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0)
      low = 0xA0;
    else if (lead == 0xED)
      high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0)
      low = 0x90;
    else if (lead == 0xF4)
      high = 0x8F;
  } else {
    return {1, false};
  }

  for (std::size_t k = 1; k < length; ++k) {
    if (at + k >= bytes.size())
      return {k, false};
    const unsigned char next = byte(at + k);
    if (next < low || next > high)
      return {k, false};
    low = 0x80;
    high = 0xBF;
  }
  return {length, true};
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Step step = utf8_step(bytes, at);
    if (!step.valid)
      return false;
    at += step.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(bytes.size());
  std::size_t run_start = 0;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const Utf8Step step = utf8_step(bytes, at);
    if (!step.valid) {
      text.append(bytes.substr(run_start, at - run_start));
      text.append(replacement);
      run_start = at + step.length;
    }
    at += step.length;
  }
  text.append(bytes.substr(run_start));
  return text;
}

std::u32string utf8_code_points(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Step step = utf8_step(bytes, at);
    if (!step.valid) {
      out.push_back(U'\uFFFD');
    } else {
      static constexpr unsigned char lead_bits[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
      char32_t c = static_cast<unsigned char>(bytes[at]) & lead_bits[step.length];
      for (std::size_t k = 1; k < step.length; ++k)
        c = (c << 6) | (static_cast<unsigned char>(bytes[at + k]) & 0x3f);
      out.push_back(c);
    }
    at += step.length;
  }
  return out;
}

} // namespace platform
