#include "platform/os_error.h"

#include <string.h>

#include <string>

namespace platform {

tolvane::Error OsError(std::string_view context, int err) {
  // strerror may share one buffer between threads; the description table
  // does not.
  const char* reason = strerrordesc_np(err);
  std::string text(context);
  text += ": ";
  text += reason != nullptr ? reason : "error " + std::to_string(err);
  return tolvane::Error(std::move(text)).WithCode(err);
}

}  // namespace platform
