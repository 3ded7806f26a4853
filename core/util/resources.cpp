#include "core/util/resources.hpp"

#include <cstdio>
#include <cstdlib>

namespace tv::resources {

std::string_view get(std::string_view name) {
  for (const auto& r : all())
    if (r.name == name) return r.text;
  std::fprintf(stderr, "embedded resource missing: %.*s\n", int(name.size()), name.data());
  std::abort();
}

}  // namespace tv::resources
