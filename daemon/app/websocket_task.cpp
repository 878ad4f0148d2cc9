#include "daemon/app/app.h"

// The service websocket task, started by the first pass of a run that
// reaches its end. Until the websocket client is wired in here, the task
// does nothing: only its cancel function is kept, so that the pass starts
// it once per run.

namespace app {

void App::StartWebsocket(std::shared_ptr<const store::Session> pass_session,
                         std::shared_ptr<const store::Computer> pass_computer) {
  if (wsCtxCancel || !pass_session || !pass_computer) return;
  wsCtxCancel = [] {};
}

}  // namespace app
