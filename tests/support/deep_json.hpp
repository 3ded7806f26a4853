#pragma once
// A JSON text nested far deeper than any reader may go, in the shape that
// makes a library that builds its document by recursion run out of stack.
#include <cstddef>
#include <string>

namespace tv::testing {

// `depth` nested objects, each with a second member after the nested one.
inline std::string deep_object(std::size_t depth) {
  std::string text;
  for (std::size_t k = 0; k < depth; ++k) text += R"({"a":)";
  text += "1";
  for (std::size_t k = 0; k < depth; ++k) text += R"(,"b":1})";
  return text;
}

}  // namespace tv::testing
