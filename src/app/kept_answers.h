// The answers the API's routes keep between requests, one member a kind, each owned by the server that
// serves them (AppState::kept) and handed by the route table to its route: the answers built from the
// database alone (the session list and details, the library, the telemetry status, preferences), the
// catalog's, and the fit verdicts' list with the machine figures it was made from. Every member is safe
// to share between threads.
#pragma once

#include "api/kept_text.h"
#include "catalog/endpoints.h"
#include "chat/endpoints.h"
#include "fit/endpoints.h"

namespace varno {

struct KeptAnswers {
  ChatAnswers chat;
  KeptText library;
  KeptText telemetry_status;
  KeptText prefs{4};  // the last four keys asked for
  KeptCatalogAnswer catalog;
  FitAnswers fit;
};

}  // namespace varno
