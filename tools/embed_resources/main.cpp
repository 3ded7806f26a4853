// Turns text files into a C++ source that holds them as string views, so the
// scripts and service texts travel inside the executable unchanged.
//
//   tolvanger-embed-resources OUT.cpp NAME=FILE...
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Emits the bytes as a string literal made of octal escapes where needed, cut
// into short pieces so that no line grows past a compiler's limits.
void write_literal(std::ostream& out, const std::string& data) {
  out << "\"";
  size_t col = 0;
  for (unsigned char c : data) {
    if (col > 100) {
      out << "\"\n    \"";
      col = 0;
    }
    if (c == '\\' || c == '"') {
      out << '\\' << c;
      col += 2;
    } else if (c == '\n') {
      out << "\\n";
      col += 2;
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out << c;
      ++col;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out << buf;
      col += 4;
    }
  }
  out << "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: tolvanger-embed-resources OUT.cpp NAME=FILE...\n";
    return 2;
  }
  try {
    std::ostringstream out;
    out << "// Generated at build time. Do not edit.\n"
           "#include \"core/util/resources.hpp\"\n\n"
           "namespace tv::resources {\nnamespace {\n"
           "using namespace std::string_view_literals;\n"
           "constexpr Resource kTable[] = {\n";
    for (int i = 2; i < argc; ++i) {
      std::string arg = argv[i];
      auto eq = arg.find('=');
      if (eq == std::string::npos) throw std::runtime_error("bad argument " + arg);
      std::string data = read_file(arg.substr(eq + 1));
      out << "  {\"" << arg.substr(0, eq) << "\"sv,\n    std::string_view(";
      write_literal(out, data);
      out << ", " << data.size() << ")},\n";
    }
    out << "};\n}  // namespace\n\n"
           "std::span<const Resource> all() { return kTable; }\n"
           "}  // namespace tv::resources\n";
    std::ofstream file(argv[1], std::ios::binary);
    file << out.str();
    if (!file) throw std::runtime_error(std::string("cannot write ") + argv[1]);
  } catch (const std::exception& e) {
    std::cerr << "tolvanger-embed-resources: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
