// The one error type of the program: an English text, optionally with context prepended.
// Operations throw `Error`; handlers turn it into the 500 envelope in one place.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace varno {

class Error : public std::runtime_error {
 public:
  explicit Error(std::string message) : std::runtime_error(std::move(message)) {}

  // "context: cause", the form a caller sees when a step names what it was doing.
  static Error with_context(std::string_view context, const std::exception& cause) {
    return Error(std::string(context) + ": " + cause.what());
  }
};

// Runs `fn`; any std::exception it throws comes back as an Error with `context` in front.
template <typename Fn>
auto with_context(std::string_view context, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    throw Error::with_context(context, e);
  }
}

}  // namespace varno
