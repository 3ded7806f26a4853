#pragma once
// Files carried inside the executable (setup scripts, the orchestrator
// service, templates, the page bridge, the icon's images from icons/),
// embedded at build time.
#include <span>
#include <string_view>

namespace tv::resources {

struct Resource {
  std::string_view name;  // relative to resources/ ("orchestrator.py"), the icon's as "icons/16x16.png"
  std::string_view text;  // the file's exact bytes
};

std::span<const Resource> all();

// The named text. A missing name is a build fault, so it aborts.
std::string_view get(std::string_view name);

}  // namespace tv::resources
