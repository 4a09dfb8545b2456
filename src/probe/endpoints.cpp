/*
 * Runs the process-wide hardware probe and wraps its snapshot as the response.
 */
#include "probe/endpoints.h"

#include "api/envelope.h"
#include "probe/hardware_probe.h"

namespace varno {

http::Response get_hardware(const AppState& /*state*/, const http::Request& /*req*/) {
  return respond_data(probe_hardware());
}

}  // namespace varno
