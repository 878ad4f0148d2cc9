#include "daemon/app/app.h"

// The websocket task's life: one task per active session, started by the
// first pass of that session that reaches its end, ended by the first pass
// that finds another session active (or none). Only the main task calls
// these, so the task's fields need no lock.

namespace app {

void App::EndWebsocketOfOtherSession(const store::Session* active) {
  if (!wsCtxCancel) return;
  if (active != nullptr && active->ID == wsSessionID) return;
  wsCtxCancel();
  // The task ends promptly: every wait of it watches the stop request.
  wsTask = std::jthread();
  wsCtxCancel = nullptr;
  wsSessionID = 0;
}

void App::StartWebsocket(std::shared_ptr<const store::Session> pass_session,
                         std::shared_ptr<const store::Computer> pass_computer) {
  if (wsCtxCancel || !pass_session || !pass_computer) return;
  wsEnv = std::make_unique<service::WebsocketEnv>(
      service::WebsocketEnv{websocketState, pause, computer, settings.websocket_url,
                            settings.extra_ca_file, websocketOptions});
  wsTask = std::jthread([env = wsEnv.get(), pass_session, pass_computer](std::stop_token stop) {
    service::WebsocketServeReconnect(stop, *env, *pass_session, *pass_computer);
  });
  wsCtxCancel = [this] { wsTask.request_stop(); };
  wsSessionID = pass_session->ID;
}

}  // namespace app
