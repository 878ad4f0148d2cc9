#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "common/error.h"

namespace tolvane::json {

// The document as compact JSON text in the form the service's web site and
// the web interface read: object keys in the document's order, the
// characters <, > and & written as \u003c, \u003e and \u0026 (so that the
// text is safe inside HTML), U+2028 and U+2029 escaped, invalid UTF-8
// replaced by U+FFFD, and numbers in their shortest exact form (a whole
// double without a fraction: 150, not 150.0). A NaN or infinite number
// cannot be written: that is an error, and no text is returned.
Result<std::string> Marshal(const nlohmann::ordered_json& document);

}  // namespace tolvane::json
