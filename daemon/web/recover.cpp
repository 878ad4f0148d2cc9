/*
 * Wraps a handler so that exceptions become reports and an empty answer, while normal responses
 * pass through untouched.
 */
#include "daemon/web/recover.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

#include "daemon/report/client.h"
#include "daemon/report/exception.h"

namespace web {

Handler WithErrorReporting(Handler inner) {
  return [inner = std::move(inner)](const Request& request) -> Response {
    try {
      return inner(request);
    } catch (const std::exception& e) {
      report::CaptureException(report::CurrentExceptionType(), e.what());
    } catch (...) {
      // A thrown value outside std::exception has no what(), so a fixed text serves as its
      // message.
      report::CaptureException(report::CurrentExceptionType(), "unknown exception");
    }
    return Response{};
  };
}

}  // namespace web
