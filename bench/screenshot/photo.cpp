/*
 * Draws a deterministic landscape picture from value noise. lattice hashes each integer grid point
 * to a value in [0, 1), value_noise blends the four surrounding points smoothly, and fractal sums
 * octaves of it. draw_photo uses these fields to draw two ridge lines that split each column into
 * sky, mountains and meadow, and colours each band from further noise. Its grain comes from a
 * fixed-seed generator that is drawn in a fixed pixel order, so every run yields identical pixels
 * for a given size.
 */
#include "photo.hpp"

#include <algorithm>
#include <cmath>
#include <random>

namespace bench {
namespace {

float lattice(int x, int y, std::uint32_t seed) {
  std::uint32_t h = static_cast<std::uint32_t>(x) * 0x27d4eb2du ^
                    static_cast<std::uint32_t>(y) * 0x165667b1u ^ seed * 0x9e3779b9u;
  h ^= h >> 15;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  // The low 24 bits are divided by 2^24. A float holds these exactly, so the result stays below 1.
  return static_cast<float>(h & 0xffffff) / static_cast<float>(0x1000000);
}

float smooth(float t) {
  // Smoothstep: maps 0, 0.5 and 1 to themselves and has zero slope at both ends, so the noise
  // shows no creases at cell borders.
  return t * t * (3 - 2 * t);
}

float value_noise(float x, float y, std::uint32_t seed) {
  // std::floor rather than a cast, so that negative coordinates land in the cell below.
  const float fx = std::floor(x), fy = std::floor(y);
  const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
  const float tx = smooth(x - fx), ty = smooth(y - fy);
  const float top = std::lerp(lattice(ix, iy, seed), lattice(ix + 1, iy, seed), tx);
  const float bottom = std::lerp(lattice(ix, iy + 1, seed), lattice(ix + 1, iy + 1, seed), tx);
  return std::lerp(top, bottom, ty);
}

// Fractal noise in [0, 1): octaves of value noise, each twice as fine and half as strong.
float fractal(float x, float y, int octaves, std::uint32_t seed) {
  float sum = 0, amplitude = 0.5f, total = 0;
  for (int i = 0; i < octaves; ++i) {
    // Each octave gets its own seed, so the layers' lattices do not line up.
    sum += amplitude * value_noise(x, y, seed + static_cast<std::uint32_t>(i));
    total += amplitude;
    amplitude *= 0.5f;
    x *= 2.03f;
    y *= 2.03f;
  }
  // Dividing by the summed weights keeps the result in [0, 1). With two octaves, for example, the
  // weights add up to 0.75.
  return sum / total;
}

struct Colour {
  float r, g, b;
};

Colour mix(Colour a, Colour b, float t) {
  return {std::lerp(a.r, b.r, t), std::lerp(a.g, b.g, t), std::lerp(a.b, b.b, t)};
}

Colour scaled(Colour c, float f) {
  return {c.r * f, c.g * f, c.b * f};
}

} // namespace

platform::RgbaImage draw_photo(std::uint32_t width, std::uint32_t height) {
  platform::RgbaImage image{width, height,
                            std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  std::mt19937 random(7);
  std::normal_distribution<float> grain(0.0f, 2.0f);
  const float aspect = static_cast<float>(width) / static_cast<float>(height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const float v = static_cast<float>(y) / static_cast<float>(height);
    for (std::uint32_t x = 0; x < width; ++x) {
      const float u = static_cast<float>(x) / static_cast<float>(width);
      // The far ridge lies between 0.40 and 0.56 of the height and the near ridge between 0.62 and
      // 0.69, so the mountain band is never empty.
      const float far_ridge = 0.40f + 0.16f * fractal(u * 3, 0.5f, 6, 1);
      const float near_ridge = 0.62f + 0.07f * fractal(u * 5, 1.5f, 5, 2);
      Colour c;
      if (v < far_ridge) {
        c = mix({62, 112, 190}, {188, 208, 232}, v / far_ridge);
        // Only noise above 0.48 makes cloud, four times steeper and capped at 1. For example,
        // noise of 0.6 gives 0.48 cloud cover, which is mixed in at 90 percent.
        const float cloud =
            std::clamp((fractal(u * 4 * aspect / 2, v * 7, 6, 3) - 0.48f) * 4, 0.f, 1.f);
        c = mix(c, scaled({242, 242, 246}, 0.85f + 0.15f * (1 - v)), cloud * 0.9f);
      } else if (v < near_ridge) {
        const float rock = fractal(u * 60, v * 60, 5, 4);
        const float depth = (v - far_ridge) / (near_ridge - far_ridge);
        c = scaled(mix({108, 112, 134}, {84, 88, 82}, depth), 0.7f + 0.6f * rock);
        // Bright rock within 0.03 of the ridge line is turned white like snow on the peaks.
        if (v < far_ridge + 0.03f && rock > 0.45f)
          c = mix(c, {236, 238, 244}, 0.8f);
      } else {
        const float field = fractal(u * 6, v * 6, 4, 5);
        const float grass = fractal(u * 420, v * 140, 3, 6);
        const float depth = (v - near_ridge) / (1 - near_ridge);
        c = scaled(mix({92, 124, 52}, {58, 92, 30}, field),
                   (0.7f + 0.6f * grass) * (0.9f + 0.2f * depth));
        // Rare high values of a fine noise field add yellow specks across the meadow.
        if (fractal(u * 90, v * 60, 2, 7) > 0.78f)
          c = mix(c, {226, 196, 62}, 0.7f);
      }
      std::uint8_t* pixel = &image.pixels[(std::size_t{y} * width + x) * 4];
      // Three grain draws per pixel in a fixed order keep the random sequence, and so the image,
      // the same on every run. The clamp keeps the noisy values inside a byte.
      pixel[0] = static_cast<std::uint8_t>(std::clamp(c.r + grain(random), 0.f, 255.f));
      pixel[1] = static_cast<std::uint8_t>(std::clamp(c.g + grain(random), 0.f, 255.f));
      pixel[2] = static_cast<std::uint8_t>(std::clamp(c.b + grain(random), 0.f, 255.f));
      pixel[3] = 255;
    }
  }
  return image;
}

} // namespace bench
