#pragma once

#include "common/error.h"
#include "daemon/web/http.h"

namespace app {
class App;
}

namespace web::api {

// Builds the local router over `app` and stores it in `app.mux`: the web
// interface's files at "/" for whatever no route takes, then the JSON
// routes with their preflights. Unless the daemon's environment
// (TOLVANE_ENV) holds "dev" in any letter case, a failure that escapes a
// route is reported to error reporting and ends that request only. When
// the web interface's files cannot be read, `app.mux` stays as it was and
// the error comes back.
tolvane::Status InitMux(app::App& app);

// The router alone, without the error-reporting middleware.
tolvane::Result<Handler> NewRouter(app::App& app);

}  // namespace web::api
