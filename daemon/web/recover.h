#pragma once

#include "daemon/web/http.h"

namespace web {

// The error-reporting middleware: an exception escaping `inner` is sent to
// the process-wide error-reporting client without waiting for delivery, and
// the request ends with status 200 and no body (nothing had been written);
// it is not thrown again.
Handler WithErrorReporting(Handler inner);

}  // namespace web
