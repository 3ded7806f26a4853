#pragma once
// Hub file names that Windows cannot store under that very name (a device,
// a character it refuses, a dot or blank it drops at the end, a component
// longer than a file system holds), and near misses that both systems store
// as they are. The Linux and the Windows download tests share them: a model
// file must keep its name on either system.
#include <string>
#include <vector>

#include "core/models/layout.hpp"

namespace tv::testing {

inline std::vector<std::string> names_windows_cannot_hold() {
  const std::string longest(models::kLongestFileName - 5, 'n');
  return {"CON.gguf",         "con",
          "AUX.gguf",         "COM1",
          "com9.tar.gguf",    "LPT0.gguf",
          "COM\u00b9.gguf",   "nul",
          "NUL .gguf",        "prn.x.gguf",
          "a?b.gguf",         "q\"q.gguf",
          "a|b<c>.gguf",      "a*b.gguf",
          "x.gguf.",          "x2.gguf ",
          "sub./x.gguf",      "sub /x.gguf",
          "aux/x.gguf",       "ok/CON.gguf",
          "ok/a>b.gguf",      std::string(295, 'n') + ".gguf",
          longest + "n.gguf", std::string(256, 'd') + "/x.gguf"};
}

// Names that look like the ones above but are ordinary on both systems.
inline std::vector<std::string> names_both_systems_hold() {
  return {"COM10.gguf",
          "console.gguf",
          "LPT.gguf",
          "nul-free.gguf",
          ".x.gguf",
          "d.d/x.gguf",
          std::string(models::kLongestFileName - 5, 'n') + ".gguf"};
}

}  // namespace tv::testing
