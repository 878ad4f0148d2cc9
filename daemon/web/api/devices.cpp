// The device list of the web interface.
#include "daemon/app/app.h"
#include "daemon/web/api/handlers.h"
#include "daemon/web/api/reply.h"

namespace web::api {

Response HandleGetDevices(app::App& app, const Request&) {
  std::lock_guard lock(app.mutex);
  if (auto loaded = app.LoadUserSession(); !loaded) return FailureReply(loaded.error());
  if (!app.session.load()) return UnauthorizedReply();
  return ErrorReply(500, "device list is not available yet");
}

}  // namespace web::api
