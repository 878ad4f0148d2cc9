/*
 * Declares the functions that answer the local API's routes. The route table in routes.cpp binds
 * each one to a single application object and calls it per request. They share one signature so
 * that the table can hold them as plain function pointers; a handler of another shape would not
 * convert.
 */
#pragma once

#include "daemon/web/http.h"

namespace app {
class App;
}

// The handlers of the local API's JSON routes, each over the application
// object.
namespace web::api {

Response HandlePostLogin(app::App& app, const Request& request);
Response HandlePostLogout(app::App& app, const Request& request);
Response HandleGetBalance(app::App& app, const Request& request);
Response HandleGetPause(app::App& app, const Request& request);
Response HandlePutPause(app::App& app, const Request& request);
Response HandleGetDevices(app::App& app, const Request& request);
Response HandlePatchDevicesConfiguration(app::App& app, const Request& request);
Response HandlePatchDevicesAlgorithmCombinationsConfiguration(app::App& app,
                                                              const Request& request);
Response HandlePatchDevicesAlgorithmCombinationsMinersConfiguration(app::App& app,
                                                                    const Request& request);
Response HandlePostBenchmarkReset(app::App& app, const Request& request);
Response HandleGetCurrencyRates(app::App& app, const Request& request);
Response HandleGetConfiguration(app::App& app, const Request& request);
Response HandleGetVersion(app::App& app, const Request& request);
// Asks the service for its latest release, so the route table puts it under the bound on outside
// calls; HandlePostUpdate starts its work on another thread and returns at once.
Response HandleGetUpdate(app::App& app, const Request& request);
Response HandlePostUpdate(app::App& app, const Request& request);
Response HandleGetUpdateProgress(app::App& app, const Request& request);

}  // namespace web::api
