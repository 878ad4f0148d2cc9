#pragma once

#include <string_view>

#include "common/error.h"

namespace tolvane {

// Outside text (a version from a release listing) that the daemon uses as
// one folder or file name. Refused when it could name anything but one
// entry inside its parent folder: empty or ".", a "/" or "\" separator,
// "..", a ":" (a drive or a Windows stream), or a control character.
// `what` names the text in the error: `invalid <what> "<text>": <reason>`.
Status CheckPathName(std::string_view what, std::string_view text);

}  // namespace tolvane
