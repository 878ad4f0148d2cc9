#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "daemon/account/session.h"
#include "daemon/store/client.h"
#include "platform/system_info.h"

namespace account {

// An unsaved computer holding the machine's ten hardware texts (empty where
// the system tells none) and its host name.
tolvane::Result<store::Computer> SystemComputer(const platform::SystemInfo& system);

// One unsaved network card per physical PCI adapter, its MAC address as
// "00:11:aa:bb:cc:dd". An adapter whose address does not decode is left
// out with one log line, so that one odd adapter cannot stop every pass.
tolvane::Result<std::vector<store::NetworkCard>> SystemNetworkCards(
    const platform::SystemInfo& system);

// The active user's computer with these ten texts and at least one of
// these MAC addresses (any computer with the texts when there are no
// cards), with its network cards; created with the cards when there is
// none. Loads the active session into `slot` first.
tolvane::Result<std::shared_ptr<store::Computer>> ComputerGetOrCreate(
    const store::Client& client, SessionSlot& slot, const tolvane::Clock& clock,
    const store::Computer& computer, const std::vector<store::NetworkCard>& cards);

// This machine's computer row for the active user, created when missing.
tolvane::Result<std::shared_ptr<store::Computer>> UpdateComputer(
    const store::Client& client, SessionSlot& slot, const tolvane::Clock& clock,
    const platform::SystemInfo& system);

// Registers the computer (with its attached cards) with the service and
// stores the id it gives; the row as stored afterwards.
tolvane::Result<std::shared_ptr<store::Computer>> RegisterComputer(const store::Client& client,
                                                                   const store::Session& session,
                                                                   const store::Computer& computer);

// Sends the computer's name; nothing for a computer not registered yet.
tolvane::Status SendComputerName(const store::Session& session, const store::Computer& computer);

// When the computer's country was last asked for; none before the first.
tolvane::Result<std::optional<int64_t>> ComputerIPCountryLastUpdatedAt(
    const store::Client& client, const store::Computer& computer);

// Stamps the computer first, then asks the service for its country and
// stores it in lower case (a reply without one keeps the old value). A
// failed call keeps the stamp, so the next attempt waits its turn.
tolvane::Result<std::shared_ptr<store::Computer>> ComputerUpdateCountry(
    const store::Client& client, const tolvane::Clock& clock, const store::Computer& computer);

}  // namespace account
