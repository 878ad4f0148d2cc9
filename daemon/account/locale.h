#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/system_info.h"

namespace account {

// The lower-case country code the display currency follows; empty until
// the service has named one. Replaced whole by any task.
using CountrySlot = std::atomic<std::shared_ptr<const std::string>>;

// The currency shown for a lower-case country code; "usd" for any other.
std::string_view CountryCurrency(std::string_view country);

// The currency of the country in `slot`. While the slot is empty the
// service is asked (a failure is logged and the answer is "usd"); the
// first country it names is kept for the life of the daemon.
std::string DisplayCurrency(CountrySlot& slot);

// The user's culture name, for the web interface's language.
tolvane::Result<std::string> Language(const platform::SystemInfo& system);

}  // namespace account
