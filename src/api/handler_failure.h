// The one rule for what a handler throws. An input refusal (`http::Rejection`) and anything that is no
// std::exception go on to the router, which answers them itself; every other error becomes the 500
// envelope {"ok":false,"data":null,"error":text} with the exception's text as it stands.
#pragma once

#include <exception>
#include <utility>

#include "http/message.h"

namespace varno {

// The answer to `error` under the rule above; rethrows what the router answers.
http::Response handler_failure_answer(std::exception_ptr error);

// `fn()`'s answer, or the answer to what it threw.
template <class Fn>
http::Response answer_or_failure(Fn&& fn) {
  try {
    return std::forward<Fn>(fn)();
  } catch (...) {
    return handler_failure_answer(std::current_exception());
  }
}

}  // namespace varno
