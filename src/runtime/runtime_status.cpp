/*
 * Names each runtime kind and builds the two stopped statuses, which differ only in context
 * length.
 */
#include "runtime/runtime_status.h"

namespace varno {

std::string_view runtime_kind_text(RuntimeKind kind) {
  switch (kind) {
    case RuntimeKind::stopped:
      return "stopped";
    case RuntimeKind::starting:
      return "starting";
    case RuntimeKind::running:
      return "running";
    case RuntimeKind::error:
      return "error";
  }
  // Reached only by a value outside the four enumerators, such as a cast 7.
  return "stopped";
}

RuntimeStatus initial_runtime_status() {
  RuntimeStatus s;
  s.context_length = 2048;
  return s;
}

RuntimeStatus stopped_runtime_status() {
  return RuntimeStatus{};
}

}  // namespace varno
