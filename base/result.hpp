#pragma once
// Failures are values. An Error holds the text a caller shows (the outermost
// message) and the chain of causes below it, which only logs print.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tv {

class Error {
 public:
  Error() : chain_{std::string{}} {}
  explicit Error(std::string message) : chain_{std::move(message)} {}

  // The text shown to the user: the outermost message alone.
  [[nodiscard]] const std::string& message() const { return chain_.front(); }

  // Wraps this error: `message` becomes the shown text and the old one a cause.
  [[nodiscard]] Error context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
  }
  [[nodiscard]] Error context(std::string message) const& { return Error(*this).context(std::move(message)); }

  // Wraps this error where the shown text names the cause: it becomes
  // "WHAT: MESSAGE", and the causes below stay as they were.
  [[nodiscard]] Error prefixed(std::string_view what) && {
    chain_.front() = fmt::format("{}: {}", what, chain_.front());
    return std::move(*this);
  }
  [[nodiscard]] Error prefixed(std::string_view what) const& { return Error(*this).prefixed(what); }

  // Everything, outermost first, joined with ": " (for logs).
  [[nodiscard]] std::string full() const {
    std::string out;
    for (const auto& m : chain_) {
      if (!out.empty()) out += ": ";
      out += m;
    }
    return out;
  }
  [[nodiscard]] const std::vector<std::string>& chain() const { return chain_; }

 private:
  std::vector<std::string> chain_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

template <class... A>
std::unexpected<Error> fail(fmt::format_string<A...> f, A&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<A>(args)...)));
}

inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Fails with "WHAT: CAUSE" shown, the cause's own causes kept below it.
template <class... A>
std::unexpected<Error> fail_from(Error cause, fmt::format_string<A...> what, A&&... args) {
  return std::unexpected(std::move(cause).prefixed(fmt::format(what, std::forward<A>(args)...)));
}

// The monadic steps of std::expected, which the standard library of our
// toolchains (GCC 12) lacks. and_then(r, f): f's own Result for r's value;
// transform(r, f): f's value (or none for void) as a Result. Either hands an
// error on untouched, and f does not run then.
template <class T, class F>
auto and_then(Result<T> r, F&& f) {
  if constexpr (std::is_void_v<T>) {
    using Next = std::remove_cvref_t<std::invoke_result_t<F>>;
    if (!r) return Next(std::unexpect, std::move(r).error());
    return std::invoke(std::forward<F>(f));
  } else {
    using Next = std::remove_cvref_t<std::invoke_result_t<F, T&&>>;
    if (!r) return Next(std::unexpect, std::move(r).error());
    return std::invoke(std::forward<F>(f), std::move(*r));
  }
}

template <class T, class F>
auto transform(Result<T> r, F&& f) {
  if constexpr (std::is_void_v<T>) {
    using U = std::remove_cvref_t<std::invoke_result_t<F>>;
    if (!r) return Result<U>(std::unexpect, std::move(r).error());
    if constexpr (std::is_void_v<U>) {
      std::invoke(std::forward<F>(f));
      return Result<U>();
    } else {
      return Result<U>(std::invoke(std::forward<F>(f)));
    }
  } else {
    using U = std::remove_cvref_t<std::invoke_result_t<F, T&&>>;
    if (!r) return Result<U>(std::unexpect, std::move(r).error());
    if constexpr (std::is_void_v<U>) {
      std::invoke(std::forward<F>(f), std::move(*r));
      return Result<U>();
    } else {
      return Result<U>(std::invoke(std::forward<F>(f), std::move(*r)));
    }
  }
}

}  // namespace tv
