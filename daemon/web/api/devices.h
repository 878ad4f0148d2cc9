#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/json.h"
#include "daemon/store/client.h"

// The device list of the web interface (GET /devices): every device of the
// newest reading with its sensor values, its decision state, the miner
// process running on it with that process's hash rates and earnings, and
// every combination it could run with the candidate miners, their
// statistics and the user's settings.

namespace web::api {

// The candidate combinations of a device, each with its coin algorithms,
// the device's settings for it and its candidate miners with their
// statistics and settings, written to `out`; an empty list for a device
// without candidates.
tolvane::Status DeviceResponseAlgorithmCombinations(tolvane::json::Writer& out,
                                                    const store::Client& client,
                                                    int64_t device_id);

// The whole list, one entry per device reading of the newest reading in
// ascending id order, as JSON text; [] before the first reading. The first
// failure ends it: no partial list.
tolvane::Result<std::string> DeviceRepresentations(const store::Client& client);

}  // namespace web::api
