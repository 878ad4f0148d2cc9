#include "daemon/account/session.h"

namespace account {

tolvane::Result<std::shared_ptr<store::Session>> ActiveUserSession(const store::Client& client) {
  return store::MaskNotFound(client.Session.Query()
                                 .Where(store::session::EndedAtIsNil())
                                 .Order(store::Desc("id"))
                                 .WithUser()
                                 .First());
}

}  // namespace account
