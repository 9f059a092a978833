// Build-time generator: writes a C++ source that holds page files as Brotli streams and pictures
// as ready RGBA arrays, so that the program decodes nothing and reads no file at start-up.
//
// embed <out.cpp> <namespace> <item>...
//   files <function> <count> {<key> <path>}...   std::span<const EmbeddedFile> function()
//   png <function> <path>                         Picture function()
//   ico <function> <path> <size>                  Picture function(), the ico's PNG entry of
//                                                 that size
#include <brotli/encode.h>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <png.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes compress(const Bytes& input) {
  std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
  Bytes output(size ? size : 64);
  size = output.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                             input.size(), input.data(), &size, output.data()))
    throw std::runtime_error("brotli compression failed");
  output.resize(size);
  return output;
}

struct Rgba {
  Bytes pixels;
  unsigned width = 0;
  unsigned height = 0;
};

Rgba decode_png(const Bytes& data, const std::string& name) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size()))
    throw std::runtime_error(name + ": " + image.message);
  image.format = PNG_FORMAT_RGBA;
  Rgba rgba;
  rgba.width = image.width;
  rgba.height = image.height;
  rgba.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.pixels.data(), 0, nullptr))
    throw std::runtime_error(name + ": " + image.message);
  return rgba;
}

unsigned read_le(const Bytes& data, std::size_t at, int bytes) {
  if (at + bytes > data.size())
    throw std::runtime_error("truncated icon file");
  unsigned value = 0;
  for (int i = bytes - 1; i >= 0; --i)
    value = value << 8 | data[at + i];
  return value;
}

// The PNG-compressed entry of one size in an icon file.
Bytes ico_entry(const Bytes& ico, unsigned size) {
  const unsigned count = read_le(ico, 4, 2);
  for (unsigned i = 0; i < count; ++i) {
    const std::size_t entry = 6 + 16 * i;
    const unsigned width = ico.at(entry) == 0 ? 256 : ico.at(entry);
    if (width != size)
      continue;
    const unsigned length = read_le(ico, entry + 8, 4);
    const unsigned offset = read_le(ico, entry + 12, 4);
    if (offset + length > ico.size())
      throw std::runtime_error("truncated icon file");
    return Bytes(ico.begin() + offset, ico.begin() + offset + length);
  }
  throw std::runtime_error("no " + std::to_string(size) + " pixel entry in the icon file");
}

void write_array(std::ostringstream& out, const std::string& name, const Bytes& bytes) {
  out << "const std::uint8_t " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i)
    out << (i % 24 == 0 ? "\n    " : "") << unsigned(bytes[i]) << ",";
  out << "\n};\n";
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + "\"";
}

void generate(int argc, char** argv) {
  if (argc < 3)
    throw std::runtime_error("usage: embed <out.cpp> <namespace> <item>...");
  const std::string output = argv[1];
  std::ostringstream data;
  std::ostringstream functions;
  int next = 0;
  auto arg = [&](int& i) -> std::string {
    if (i >= argc)
      throw std::runtime_error("missing argument");
    return argv[i++];
  };
  auto picture = [&](const std::string& function, const Rgba& rgba) {
    const std::string name = "picture_" + std::to_string(next++);
    write_array(data, name, rgba.pixels);
    functions << "platform::desktop::Picture " << function << "() { return {" << name << ", "
              << rgba.width << ", " << rgba.height << "}; }\n";
  };
  for (int i = 3; i < argc;) {
    const std::string kind = arg(i);
    const std::string function = arg(i);
    if (kind == "files") {
      const int count = std::stoi(arg(i));
      std::ostringstream table;
      const std::string table_name = "table_" + std::to_string(next++);
      table << "const platform::desktop::EmbeddedFile " << table_name << "[] = {\n";
      for (int n = 0; n < count; ++n) {
        const std::string key = arg(i);
        const std::string path = arg(i);
        const std::string name = "file_" + std::to_string(next++);
        write_array(data, name, compress(read_file(path)));
        table << "    {" << quoted(key) << ", " << name << "},\n";
      }
      table << "};\n";
      data << table.str();
      functions << "std::span<const platform::desktop::EmbeddedFile> " << function << "() { return "
                << table_name << "; }\n";
    } else if (kind == "png") {
      const std::string path = arg(i);
      picture(function, decode_png(read_file(path), path));
    } else if (kind == "ico") {
      const std::string path = arg(i);
      const unsigned size = static_cast<unsigned>(std::stoul(arg(i)));
      picture(function, decode_png(ico_entry(read_file(path), size), path));
    } else {
      throw std::runtime_error("unknown item " + kind);
    }
  }
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << "// Generated by gen/embed.cpp; do not edit.\n"
      << "#include \"platform/desktop/context.hpp\"\n\n#include <cstdint>\n#include <span>\n\n"
      << "namespace " << argv[2] << " {\nnamespace {\n"
      << data.str() << "} // namespace\n\n"
      << functions.str() << "} // namespace " << argv[2] << "\n";
  if (!out)
    throw std::runtime_error("cannot write " + output);
}

} // namespace

int main(int argc, char** argv) {
  try {
    generate(argc, argv);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "embed: %s\n", error.what());
    return 1;
  }
}
