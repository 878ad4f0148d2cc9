/*
 * Gets the system's texts, network adapters and culture by running shell commands through the
 * supplied ShellRun and decoding what they print. Each query passes through Command and its output
 * through a decoder: three JSON objects fill one SystemTexts, a JSON list gives the adapters, and
 * the culture is plain text. The host name comes from a lookup of its own, without the shell. The
 * first failure, of a command or of its decoding, ends the query and is returned.
 */
#include "platform/powershell_system_info.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>

namespace platform {
namespace {

using json = nlohmann::json;
using tolvane::Result;

// One key of a shell object and the text it goes into.
struct Field {
  const char* key;
  // A pointer to member, so that a table row can name the text to fill before there is a
  // SystemTexts to fill it in.
  std::optional<std::string> SystemTexts::*text;
};

Result<json> Parse(std::string_view text, std::string_view what) {
  // The false turns the parser's exceptions off: malformed input, an empty text included, comes
  // back as a discarded value and becomes an ordinary error here.
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) {
    return tolvane::Fail("failed to decode " + std::string(what) + ": not a JSON document");
  }
  return value;
}

// A text for the key, none for null or a missing key; any other value
// fails.
Result<std::optional<std::string>> Text(const json& object, const char* key,
                                        std::string_view what) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) {
    return tolvane::Fail("failed to decode " + std::string(what) + ": \"" + key + "\" is " +
                         it->type_name() + ", not a text");
  }
  return std::optional<std::string>(it->get<std::string>());
}

// Fills the fields in the order of the list. If one fails, those before it are already written, so
// texts is complete only on success. A missing or null key sets its text to none, even where it
// held a value before.
tolvane::Status DecodeObject(std::string_view text, std::string_view what,
                             std::initializer_list<Field> fields, SystemTexts& texts) {
  auto value = Parse(text, what);
  if (!value) return std::unexpected(value.error());
  // A list is refused as well, even one that holds a single object.
  if (!value->is_object()) {
    return tolvane::Fail("failed to decode " + std::string(what) + ": " + value->type_name() +
                         " is not one object");
  }
  for (const Field& field : fields) {
    auto read = Text(*value, field.key, what);
    if (!read) return std::unexpected(read.error());
    texts.*field.text = std::move(*read);
  }
  return {};
}

std::string Trim(std::string text) {
  constexpr const char* kBlanks = " \t\r\n\f\v";
  // A byte-order mark, should a shell write one, is no part of the text.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  // The byte-order mark has to be gone by now, since it is not among the blanks and would shield
  // those behind it. For a text of blanks only, the search gives npos and everything is erased; on
  // the empty text the next line's npos + 1 wraps to 0, which is still a valid position.
  text.erase(0, text.find_first_not_of(kBlanks));
  text.erase(text.find_last_not_of(kBlanks) + 1);
  return text;
}

class PowerShellSystemInfo : public SystemInfo {
 public:
  PowerShellSystemInfo(ShellRun run, HostNameLookup host_name)
      : run_(std::move(run)), host_name_(std::move(host_name)) {}

  Result<SystemTexts> Texts() const override {
    SystemTexts texts;
    using Decoder = tolvane::Status (*)(std::string_view, SystemTexts&);
    // Each command stands beside the decoder for its output. The three decoders write different
    // members of SystemTexts, so the order of the rows decides only which failure is met first.
    const std::pair<std::string_view, Decoder> queries[] = {
        {kComputerSystemCommand, DecodeComputerSystem},
        {kComputerSystemProductCommand, DecodeComputerSystemProduct},
        {kBaseBoardCommand, DecodeBaseBoard},
    };
    for (const auto& [command, decode] : queries) {
      auto output = Command(command);
      if (!output) return std::unexpected(output.error());
      if (auto decoded = decode(*output, texts); !decoded) return std::unexpected(decoded.error());
    }
    return texts;
  }

  Result<std::vector<NetworkAdapter>> PhysicalNetworkAdapters() const override {
    auto output = Command(kNetAdaptersCommand);
    if (!output) return std::unexpected(output.error());
    return DecodeNetAdapters(*output);
  }

  Result<std::string> HostName() const override { return host_name_(); }

  Result<std::string> Culture() const override {
    auto output = Command(kCultureCommand);
    if (!output) return std::unexpected(output.error());
    // This answer is not parsed as JSON, so the blanks and line ends around it must be cut off
    // here.
    return Trim(std::move(*output));
  }

 private:
  Result<std::string> Command(std::string_view command) const {
    return run_(PowerShellArguments(command));
  }

  ShellRun run_;
  HostNameLookup host_name_;
};

}  // namespace

std::shared_ptr<SystemInfo> NewPowerShellSystemInfo(ShellRun run, HostNameLookup host_name) {
  return std::make_shared<PowerShellSystemInfo>(std::move(run), std::move(host_name));
}

tolvane::Status DecodeComputerSystem(std::string_view json, SystemTexts& texts) {
  return DecodeObject(json, "Win32_ComputerSystem",
                      {{"Manufacturer", &SystemTexts::manufacturer},
                       {"Model", &SystemTexts::model},
                       {"SystemFamily", &SystemTexts::family}},
                      texts);
}

tolvane::Status DecodeComputerSystemProduct(std::string_view json, SystemTexts& texts) {
  return DecodeObject(json, "Win32_ComputerSystemProduct",
                      {{"Version", &SystemTexts::version},
                       {"IdentifyingNumber", &SystemTexts::serial_number},
                       {"UUID", &SystemTexts::uuid}},
                      texts);
}

// Manufacturer and Version are also keys of the other two objects; here they go into the board's
// own texts and leave those of the system alone.
tolvane::Status DecodeBaseBoard(std::string_view json, SystemTexts& texts) {
  return DecodeObject(json, "Win32_BaseBoard",
                      {{"Manufacturer", &SystemTexts::board_manufacturer},
                       {"Product", &SystemTexts::board_product},
                       {"Version", &SystemTexts::board_version},
                       {"SerialNumber", &SystemTexts::board_serial_number}},
                      texts);
}

Result<std::vector<NetworkAdapter>> DecodeNetAdapters(std::string_view text) {
  constexpr std::string_view kWhat = "the network adapters";
  auto value = Parse(text, kWhat);
  if (!value) return std::unexpected(value.error());
  // A bare object is refused, so the command has to print a list even for a single adapter. An
  // empty list is fine and gives no adapters.
  if (!value->is_array()) {
    return tolvane::Fail("failed to decode the network adapters: " +
                         std::string(value->type_name()) + " is not a list");
  }
  std::vector<NetworkAdapter> adapters;
  for (const json& item : *value) {
    if (!item.is_object()) {
      return tolvane::Fail("failed to decode the network adapters: " +
                           std::string(item.type_name()) + " is not an adapter");
    }
    auto name = Text(item, "Name", kWhat);
    if (!name) return std::unexpected(name.error());
    auto address = Text(item, "PermanentAddress", kWhat);
    if (!address) return std::unexpected(address.error());
    // An adapter without a name or address stays in the list with an empty text in its place,
    // whereas a value of another type has already failed the whole list above.
    adapters.push_back({name->value_or(""), address->value_or("")});
  }
  return adapters;
}

}  // namespace platform
