/*
 * Describes the machine from its hardware texts and network adapters, finds or inserts the
 * matching row for the active user, and links that row to the service. UpdateComputer runs the
 * local half: SystemComputer and SystemNetworkCards gather unsaved values, which
 * ComputerGetOrCreate matches against the store. The row it returns is what the remaining
 * functions take. RegisterComputer has to have stored a server id before SendComputerName sends
 * anything.
 */
#include "daemon/account/computer.h"

#include <fmt/core.h>

#include <string>
#include <string_view>

#include "common/log.h"
#include "common/text.h"
#include "daemon/service/api.h"

namespace account {
namespace {

using tolvane::Error;

// The value of one hex digit, or -1 for any other character: 'b' gives 'b' - 'a' + 10 = 11.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of a hexadecimal text (either case).
tolvane::Result<std::string> DecodeHex(std::string_view text) {
  std::string bytes;
  // All characters are checked before the length, so "0g1" is reported for its 'g' and not for
  // being odd. The decoding loop below relies on this pass: it uses HexValue without testing for
  // -1.
  for (size_t i = 0; i < text.size(); ++i) {
    if (HexValue(text[i]) < 0) {
      // The cast keeps bytes from 0x80 up from printing as negative numbers where char is signed.
      // It is the single byte that is shown, so a multi-byte UTF-8 character is reported by its
      // first byte.
      return tolvane::Fail(
          fmt::format("invalid byte: U+{:04X} '{}'", static_cast<unsigned char>(text[i]), text[i]));
    }
  }
  // An even length keeps text[i + 1] in range below. Empty text passes and decodes to no bytes.
  if (text.size() % 2 != 0) return tolvane::Fail("odd length hex string");
  for (size_t i = 0; i < text.size(); i += 2) {
    // The first digit of a pair is the high half: "aB" gives 10 * 16 + 11 = 171, the byte 0xAB.
    bytes += static_cast<char>(HexValue(text[i]) * 16 + HexValue(text[i + 1]));
  }
  return bytes;
}

// "0011AABBCCDD" as "00:11:aa:bb:cc:dd".
tolvane::Result<std::string> MacAddress(const std::string& permanent_address) {
  auto bytes = DecodeHex(permanent_address);
  if (!bytes) return tolvane::Fail(Error::Wrap("failed to decode MAC address", bytes.error()));
  // Exactly twelve digits get past this point. Empty text is refused here, while an address
  // already written with colons has failed in DecodeHex, as ':' is no digit.
  if (bytes->size() != 6) {
    return tolvane::Fail(fmt::format("invalid MAC address length: {}", permanent_address));
  }
  std::string mac;
  // Read as unsigned so that 0xAA is 170 and prints as "aa"; the zero padding turns a byte of 5
  // into "05". Stored addresses are compared as text, so this form must stay the same.
  for (unsigned char byte : *bytes) {
    if (!mac.empty()) mac += ':';
    mac += fmt::format("{:02x}", byte);
  }
  return mac;
}

// Passes a success through untouched and adds the context to a failure, which lets callers return
// a store call directly.
tolvane::Result<std::shared_ptr<store::Computer>> Wrapped(
    std::string_view context, tolvane::Result<std::shared_ptr<store::Computer>> result) {
  if (result) return result;
  return tolvane::Fail(Error::Wrap(context, result.error()));
}

}  // namespace

tolvane::Result<store::Computer> SystemComputer(const platform::SystemInfo& system) {
  auto texts = system.Texts();
  if (!texts) return std::unexpected(texts.error());
  auto host = system.HostName();
  if (!host) return std::unexpected(host.error());
  store::Computer computer;
  // The name is stored on creation but takes no part in the match of ComputerGetOrCreate, so
  // renaming the host does not lead to a second row.
  computer.Name = *host;
  computer.SystemManufacturer = texts->manufacturer.value_or("");
  computer.SystemProductName = texts->model.value_or("");
  computer.SystemFamily = texts->family.value_or("");
  computer.SystemVersion = texts->version.value_or("");
  computer.SystemSerialNumber = texts->serial_number.value_or("");
  computer.SystemUUID = texts->uuid.value_or("");
  computer.MotherboardManufacturer = texts->board_manufacturer.value_or("");
  computer.MotherboardProductName = texts->board_product.value_or("");
  computer.MotherboardVersion = texts->board_version.value_or("");
  computer.MotherboardSerialNumber = texts->board_serial_number.value_or("");
  return computer;
}

tolvane::Result<std::vector<store::NetworkCard>> SystemNetworkCards(
    const platform::SystemInfo& system) {
  auto adapters = system.PhysicalNetworkAdapters();
  if (!adapters) return std::unexpected(adapters.error());
  std::vector<store::NetworkCard> cards;
  for (const platform::NetworkAdapter& adapter : *adapters) {
    // Skipped adapters can leave the list empty although the call succeeds; ComputerGetOrCreate
    // then matches by the texts alone.
    auto mac = MacAddress(adapter.permanent_address);
    if (!mac) {
      tolvane::log::Printf("skipping network adapter {}: {}", tolvane::LogText(adapter.name),
                           tolvane::LogText(mac.error().Message()));
      continue;
    }
    store::NetworkCard card;
    card.MACAddress = std::move(*mac);
    cards.push_back(std::move(card));
  }
  return cards;
}

tolvane::Result<std::shared_ptr<store::Computer>> ComputerGetOrCreate(
    const store::Client& client, SessionSlot& slot, const tolvane::Clock& clock,
    const store::Computer& computer, const std::vector<store::NetworkCard>& cards) {
  if (tolvane::Status loaded = LoadUserSession(client, slot); !loaded) {
    return tolvane::Fail(Error::Wrap("failed to get active user session", loaded.error()));
  }
  // The local pointer keeps this session alive for the whole function, even if another task
  // empties the slot meanwhile. That can also happen right after the load above, hence the null
  // test.
  std::shared_ptr<const store::Session> session = slot.load();
  if (!session) return tolvane::Fail("no active user session");

  namespace c = store::computer;
  // All ten texts have to be equal, so a change in just one of them, such as a new SystemVersion,
  // makes the machine a new computer.
  auto query = client.Computer.Query();
  query
      .Where(c::UserID(session->UserID), c::SystemManufacturer(computer.SystemManufacturer),
             c::SystemProductName(computer.SystemProductName),
             c::SystemVersion(computer.SystemVersion),
             c::SystemSerialNumber(computer.SystemSerialNumber), c::SystemUUID(computer.SystemUUID),
             c::SystemFamily(computer.SystemFamily),
             c::MotherboardManufacturer(computer.MotherboardManufacturer),
             c::MotherboardProductName(computer.MotherboardProductName),
             c::MotherboardVersion(computer.MotherboardVersion),
             c::MotherboardSerialNumber(computer.MotherboardSerialNumber))
      .WithNetworkCards();
  std::vector<std::string> macs;
  for (const store::NetworkCard& card : cards) macs.push_back(card.MACAddress);
  // One shared address is enough: with cards A and B stored and B and C present now, the row is
  // found through B. Without addresses the condition is left out, since no card could satisfy an
  // empty list.
  if (!macs.empty()) query.Where(c::HasNetworkCardsWith(store::networkcard::MACAddressIn(macs)));

  auto found = query.First();
  // A matched row is returned as stored: its name is not refreshed, and cards that are new to the
  // machine are not added.
  if (found) return found;
  // Only not-found leads to the insert below; after any other error it is unknown whether the row
  // exists, and inserting could duplicate it.
  if (!store::IsNotFound(found.error())) {
    return tolvane::Fail(Error::Wrap("failed to query computer", found.error()));
  }

  // Empty texts are stored as empty texts, so that they compare equal later.
  auto created = client.Computer.Create()
                     .SetUserID(session->UserID)
                     .SetCreatedAt(clock())
                     .SetName(computer.Name)
                     .SetSystemManufacturer(computer.SystemManufacturer)
                     .SetSystemProductName(computer.SystemProductName)
                     .SetSystemVersion(computer.SystemVersion)
                     .SetSystemSerialNumber(computer.SystemSerialNumber)
                     .SetSystemUUID(computer.SystemUUID)
                     .SetSystemFamily(computer.SystemFamily)
                     .SetMotherboardManufacturer(computer.MotherboardManufacturer)
                     .SetMotherboardProductName(computer.MotherboardProductName)
                     .SetMotherboardVersion(computer.MotherboardVersion)
                     .SetMotherboardSerialNumber(computer.MotherboardSerialNumber)
                     .Save();
  if (!created) return tolvane::Fail(Error::Wrap("failed to create computer", created.error()));
  // The computer has to be saved first because each card row refers to it. Every saved card is
  // also attached to the returned object, so that a new computer carries its cards just as one
  // loaded with WithNetworkCards does.
  for (const store::NetworkCard& card : cards) {
    auto saved = client.NetworkCard.Create()
                     .SetComputer(**created)
                     .SetMACAddress(card.MACAddress)
                     .SetCreatedAt(clock())
                     .Save();
    if (!saved) return tolvane::Fail(Error::Wrap("failed to create network card", saved.error()));
    (*created)->Edges.NetworkCards.push_back(std::move(*saved));
  }
  return created;
}

tolvane::Result<std::shared_ptr<store::Computer>> UpdateComputer(
    const store::Client& client, SessionSlot& slot, const tolvane::Clock& clock,
    const platform::SystemInfo& system) {
  auto computer = SystemComputer(system);
  if (!computer)
    return tolvane::Fail(Error::Wrap("failed to get system computer", computer.error()));
  auto cards = SystemNetworkCards(system);
  if (!cards)
    return tolvane::Fail(Error::Wrap("failed to get system network cards", cards.error()));
  return Wrapped("failed to get or create computer",
                 ComputerGetOrCreate(client, slot, clock, *computer, *cards));
}

tolvane::Result<std::shared_ptr<store::Computer>> RegisterComputer(
    const store::Client& client, const store::Session& session, const store::Computer& computer) {
  // The service is asked first, so a failed registration leaves the local row unchanged. On
  // success only the server id is written.
  auto id = service::TolvaneApiRegisterComputer(session.AuthToken, computer);
  if (!id) return tolvane::Fail(Error::Wrap("failed to register computer", id.error()));
  return Wrapped("failed to update computer",
                 client.Computer.UpdateOneID(computer.ID).SetServerComputerID(*id).Save());
}

tolvane::Status SendComputerName(const store::Session& session, const store::Computer& computer) {
  // A server id of 0 marks a computer that is not registered, which counts as success and makes no
  // call.
  if (computer.ServerComputerID == 0) return {};
  auto sent = service::TolvaneApiSendComputerName(session.AuthToken, computer.ServerComputerID,
                                                  computer.Name);
  if (!sent) return tolvane::Fail(Error::Wrap("failed to send computer name", sent.error()));
  return {};
}

tolvane::Result<std::optional<int64_t>> ComputerIPCountryLastUpdatedAt(
    const store::Client& client, const store::Computer& computer) {
  // Read afresh by id, since the caller's copy may be older than the last stamp. A missing row is
  // an error here, unlike a row that has never been stamped.
  auto row = client.Computer.Query().Where(store::computer::ID(computer.ID)).Only();
  if (!row) return std::unexpected(row.error());
  return (*row)->IPCountryUpdatedAt;
}

tolvane::Result<std::shared_ptr<store::Computer>> ComputerUpdateCountry(
    const store::Client& client, const tolvane::Clock& clock, const store::Computer& computer) {
  // The stamp goes first: a failing service is asked again only when the
  // country is next due, not in every pass.
  auto stamped =
      Wrapped("failed to update computer",
              client.Computer.UpdateOneID(computer.ID).SetIPCountryUpdatedAt(clock()).Save());
  // If the stamp cannot be stored the service is not asked at all, as nothing would then hold back
  // the next attempt.
  if (!stamped) return stamped;
  auto country = service::TolvaneApiCountry();
  if (!country)
    return tolvane::Fail(Error::Wrap("failed to get computer country", country.error()));
  // A reply without a country is still a success; the row returned is the one from the stamping,
  // with its earlier country.
  if (!*country) return stamped;
  // Lower case is what the keys of CountryCurrency use: "SE" is stored as "se".
  return Wrapped(
      "failed to update computer",
      client.Computer.UpdateOneID(computer.ID).SetIPCountry(tolvane::AsciiLower(**country)).Save());
}

}  // namespace account
