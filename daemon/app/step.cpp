#include "common/log.h"
#include "daemon/app/app.h"
#include "daemon/app/schedule.h"

// One pass of the main loop. Its schedule lives here alone; every
// operation it calls belongs to the subsystem folders.

namespace app {

using tolvane::Error;

Status App::Step() {
  if (Status s = LoadUserSession(); !s) {
    return tolvane::Fail(Error::Wrap("failed to load user session", s.error()));
  }
  std::shared_ptr<const store::Session> pass_session = session.load();
  // A websocket task of a session that ended goes before anything else.
  EndWebsocketOfOtherSession(pass_session.get());
  if (!pass_session) return {};

  // 18. The websocket task of this session, once it has a computer.
  StartWebsocket(pass_session, computer.load());
  return {};
}

}  // namespace app
