// embed_assets: turns the interface's build output into a C++ source file that
// carries its files as brotli streams, for the executable's asset scheme.
//
//   embed_assets <build-output-folder> <output.cpp>
//
// The folder must hold exactly the page "index.html", one script (.js) and one
// style sheet (.css), and the page must link both; anything else is refused,
// because the native side serves only those three files.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <brotli/encode.h>
#include <sodium.h>

namespace fs = std::filesystem;

namespace {

constexpr int kBrotliQuality = 11;
constexpr int kBrotliWindowBits = 22;

struct InputFile {
  std::string key;  // request path with a leading "/"
  std::string plain;
  std::string compressed;
};

// Refusals carry the text shown to whoever runs the build.
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Refusal("cannot open " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw Refusal("cannot read " + path.string());
  return bytes;
}

// Paths go into the generated source as string literals and into the page as
// URLs; keeping them to this plain set needs no escaping in either place.
bool plain_path(std::string_view key) {
  return std::ranges::all_of(key, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == '/';
  });
}

std::string compress(const std::string& plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
  if (out.empty()) out.resize(plain.size() + 1024);  // only for sizes brotli cannot bound
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(kBrotliQuality, kBrotliWindowBits, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw Refusal("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// "'sha256-" + base64(SHA-256(bytes)) + "'": a source expression of a content security policy.
std::string csp_hash(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

std::vector<InputFile> collect(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw Refusal(dir.string() + " is not a folder");

  std::vector<InputFile> files;
  std::vector<std::string> unexpected;
  int html = 0, js = 0, css = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const fs::directory_entry& entry = *it;
    if (entry.is_directory()) continue;
    const std::string rel = fs::relative(entry.path(), dir).generic_string();
    if (!entry.is_regular_file()) {
      unexpected.push_back(rel + " (not a regular file)");
      continue;
    }
    const std::string key = "/" + rel;
    if (key == "/index.html") {
      ++html;
    } else if (key.ends_with(".js")) {
      ++js;
    } else if (key.ends_with(".css")) {
      ++css;
    } else {
      unexpected.push_back(rel);
      continue;
    }
    if (!plain_path(key)) {
      unexpected.push_back(rel + " (name has characters other than letters, digits, '.', '-', '_', '/')");
      continue;
    }
    files.push_back({key, read_file(entry.path()), {}});
  }

  if (html != 1 || js != 1 || css != 1 || !unexpected.empty()) {
    std::ostringstream msg;
    msg << dir.string() << " must hold exactly index.html, one .js script and one .css style sheet; found " << html
        << " index.html, " << js << " script(s), " << css << " style sheet(s)";
    for (const std::string& u : unexpected) msg << "\n  unexpected: " << u;
    throw Refusal(msg.str());
  }

  std::ranges::sort(files, {}, &InputFile::key);  // the lookup relies on this order

  const auto page = std::ranges::find(files, std::string("/index.html"), &InputFile::key);
  for (const InputFile& f : files) {
    if (&f == &*page) continue;
    if (page->plain.find("\"" + f.key + "\"") == std::string::npos) {
      throw Refusal("index.html does not link " + f.key);
    }
  }
  return files;
}

void write_bytes(std::ostream& out, const std::string& bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out << "0x" << hex[b >> 4] << hex[b & 0xf] << ',';
    out << ((i % 24 == 23) ? "\n" : "");
  }
  out << '\n';
}

std::string generate(const std::vector<InputFile>& files) {
  std::ostringstream out;
  out << "// Generated by embed_assets from the interface's build output. Do not edit.\n"
         "#include \"desktop/shell/assets.hpp\"\n\n"
         "namespace tv::shell {\n"
         "namespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "// " << files[i].key << ": " << files[i].plain.size() << " bytes, " << files[i].compressed.size()
        << " compressed\n"
        << "constexpr unsigned char asset_" << i << "[] = {\n";
    write_bytes(out, files[i].compressed);
    out << "};\n\n";
  }
  out << "constexpr EmbeddedAsset asset_table[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "  {\"" << files[i].key << "\", asset_" << i << "},\n";
  }
  out << "};\n\n"
         "constexpr std::string_view csp_hash_table[] = {\n";
  for (const InputFile& f : files) {
    if (f.key.ends_with(".js")) out << "  \"" << csp_hash(f.plain) << "\",\n";
  }
  out << "};\n\n"
         "}  // namespace\n\n"
         "constinit const std::span<const EmbeddedAsset> EMBEDDED_ASSETS{asset_table};\n"
         "constinit const std::span<const std::string_view> ASSET_CSP_HASHES{csp_hash_table};\n"
         "constinit const std::span<const PageCspHashes> ASSET_CSP_PAGE_HASHES{};\n\n"
         "}  // namespace tv::shell\n";
  return out.str();
}

// Written beside the target and renamed over it, so that a failed run never
// leaves a half-written source that the build would take as up to date.
void write_atomically(const fs::path& target, const std::string& text) {
  fs::path tmp = target;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw Refusal("cannot write " + tmp.string());
    out << text;
    out.flush();
    if (!out) throw Refusal("cannot write " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw Refusal("cannot replace " + target.string());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: embed_assets <build-output-folder> <output.cpp>\n";
    return 2;
  }
  if (sodium_init() < 0) {
    std::cerr << "embed_assets: libsodium could not be initialised\n";
    return 1;
  }
  try {
    std::vector<InputFile> files = collect(argv[1]);
    for (InputFile& f : files) f.compressed = compress(f.plain);
    write_atomically(argv[2], generate(files));
    for (const InputFile& f : files) {
      std::cout << "embedded " << f.key << " (" << f.plain.size() << " -> " << f.compressed.size() << " bytes)\n";
    }
    return 0;
  } catch (const std::exception& e) {  // refusals and file-system errors alike
    std::cerr << "embed_assets: " << e.what() << '\n';
  }
  return 1;
}
