// GET /api/hardware: one fresh `HardwareSnapshot` of the machine per request, answered in the API
// envelope. It never answers an error. The probe blocks the calling worker while it runs; concurrent
// requests pass the kept system record one at a time. Registered by the server assembly.
#pragma once

#include "api/app_state.h"
#include "http/message.h"

namespace varno {

// Uses nothing of `state` or `req`.
http::Response get_hardware(const AppState& state, const http::Request& req);

}  // namespace varno
