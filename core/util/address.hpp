#pragma once
// The check of an address that comes from outside the program (a setup
// source setting, the hub's root, the updater's endpoint and packages): one
// rule set and one set of texts, "Invalid WHAT \"VALUE\": WHY", the value in
// its printable form.
#include <string_view>

#include "base/result.hpp"

namespace tv::address {

struct Rules {
  // Plain http is allowed to this machine (127.x.x.x, localhost, [::1]).
  bool loopback_http = false;
  // Paths are appended to it: no final "/".
  bool base = false;
  // A root that other addresses are made from: no query, fragment or user name.
  bool plain_root = false;
};

// An https:// address (or http:// to this machine when allowed) that names a
// host and holds no blank, quote, control or other character an address
// never holds raw.
[[nodiscard]] Result<void> check(std::string_view what, std::string_view value, Rules rules = {});

}  // namespace tv::address
