/*
 * Rethrows the captured exception to sort it by type, so it must be given a non-null pointer.
 */
#include "api/handler_failure.h"

#include "api/envelope.h"

namespace varno {

http::Response handler_failure_answer(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const http::Rejection&) {
    throw;
  } catch (const std::exception& e) {
    return error_response(500, e.what());
  }
}

}  // namespace varno
