#pragma once
// Collects the log records written while it lives (info level and above,
// without colour), then puts the default settings back.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "core/util/log.hpp"

namespace tv::testing {

class LogCapture {
 public:
  LogCapture() {
    tv::log::Settings s;
    s.color = false;
    s.out = file_;
    tv::log::install(s);
  }
  ~LogCapture() {
    tv::log::install(tv::log::Settings{});
    if (file_) std::fclose(file_);
    std::free(data_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Each record as "LEVEL target: message", without its time, in order.
  [[nodiscard]] std::vector<std::string> records() {
    std::fflush(file_);
    std::vector<std::string> out;
    std::istringstream in(std::string(data_, size_));
    for (std::string line; std::getline(in, line);) {
      auto rest = line.find(' ');
      if (rest == std::string::npos) continue;
      rest = line.find_first_not_of(' ', rest);
      if (rest != std::string::npos) out.push_back(line.substr(rest));
    }
    return out;
  }
  // The records for one target, as "LEVEL message".
  [[nodiscard]] std::vector<std::string> records_of(const std::string& target) {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      const auto space = r.find(' ');
      if (space == std::string::npos || r.compare(space + 1, target.size() + 2, target + ": ") != 0) continue;
      out.push_back(r.substr(0, space) + " " + r.substr(space + 1 + target.size() + 2));
    }
    return out;
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_ = open_memstream(&data_, &size_);
};

}  // namespace tv::testing
