#pragma once
// The suite core's routes: the shell assets (asset stage, GET only), the
// suite's information answer, integration settings and notifications (suite
// stage, after the staff-access gate). Every suite route runs inside the
// router's one error net; an unmatched "/api/zarvik/..." request falls
// through to the router's 404 "Requested action is not available.".
#include <string>

#include "net/router.h"
#include "suite/core/data_files.h"

namespace apotrax::suite {

class TZarvikManager;

// The body of a suite route, read leniently: a blank body, malformed JSON or
// a top-level value that is not an object all give an empty object.
Json ParseSuiteBody(const std::string& body);

// Registers the routes below; `manager` must outlive the server.
//   GET  /favicon.ico, /app-icon.png, /zarvik-mobile-first.css, /zarvik-shell.js
//   GET  /api/zarvik/info
//   POST /api/zarvik/integrations
//   POST /api/zarvik/notify
void RegisterSuiteCore(net::TRouter& router, TZarvikManager& manager);

}  // namespace apotrax::suite
