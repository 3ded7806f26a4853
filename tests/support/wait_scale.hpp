#pragma once
// The suite's one factor for every wait of a test: CTest sets
// TOLVANGER_TEST_WAIT_SCALE from the machine's cores and load when it starts
// (tests/wait_scale.sh), so a bound that holds on a quiet machine holds on a
// busy one too. A test run by hand, without CTest, waits at factor 1.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>

namespace tv::testing {

[[nodiscard]] inline double wait_scale() {
  static const double factor = [] {
    const char* text = std::getenv("TOLVANGER_TEST_WAIT_SCALE");
    if (text == nullptr) return 1.0;
    try {
      const double f = std::stod(text);
      return std::isfinite(f) && f >= 1 ? f : 1.0;
    } catch (...) {
      return 1.0;
    }
  }();
  return factor;
}

// `wait` at the suite's factor.
template <class Rep, class Period>
[[nodiscard]] std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> wait) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(static_cast<double>(ms) * wait_scale())));
}

}  // namespace tv::testing
