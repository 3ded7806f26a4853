// Writes the executable's icon file from the PNG images of icons/, each
// stored as a PNG image in the file, in the order given (smallest first).
//   make_ico OUT.ico PNG...
// Runs at build time on the build machine.
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

void put16le(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32le(Bytes& b, std::uint32_t v) {
  put16le(b, v & 0xffff);
  put16le(b, v >> 16);
}

std::uint32_t be32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_ico OUT.ico PNG...\n");
    return 2;
  }
  std::vector<Bytes> images;
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    Bytes png{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (png.size() < 24 || png[1] != 'P' || png[2] != 'N' || png[3] != 'G') {
      std::fprintf(stderr, "make_ico: %s is no PNG image\n", argv[i]);
      return 1;
    }
    images.push_back(std::move(png));
  }

  Bytes ico;
  put16le(ico, 0);  // reserved
  put16le(ico, 1);  // an icon
  put16le(ico, static_cast<std::uint32_t>(images.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
  for (const auto& png : images) {
    const std::uint32_t w = be32(png, 16), h = be32(png, 20);
    if (w > 256 || h > 256) {
      std::fprintf(stderr, "make_ico: an image is larger than 256 pixels\n");
      return 1;
    }
    ico.push_back(static_cast<std::uint8_t>(w == 256 ? 0 : w));  // 0 stands for 256
    ico.push_back(static_cast<std::uint8_t>(h == 256 ? 0 : h));
    ico.push_back(0);  // no palette
    ico.push_back(0);
    put16le(ico, 1);   // planes
    put16le(ico, 32);  // bits per pixel
    put32le(ico, static_cast<std::uint32_t>(png.size()));
    put32le(ico, offset);
    offset += static_cast<std::uint32_t>(png.size());
  }
  for (const auto& png : images) ico.insert(ico.end(), png.begin(), png.end());
  std::ofstream out(argv[1], std::ios::binary);
  out.write(reinterpret_cast<const char*>(ico.data()), static_cast<std::streamsize>(ico.size()));
  return out ? 0 : 1;
}
