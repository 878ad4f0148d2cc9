/*
 * Finds graphics cards by running a helper program and parsing the JSON it prints.
 * ADLGraphicsCards locates and runs the program under a time limit, then passes the output to
 * ParseADLOutput, which turns each entry of the gpus list into an ADLDevice. Types are checked
 * against a key table before any field is read, because the reading helpers convert without
 * checking. One wrongly typed field fails the whole document, whereas a missing or null field just
 * stays unset or empty.
 */
#include "daemon/hardware/adl.h"

#include <fmt/core.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/executable.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace hardware {
namespace {

using json = nlohmann::json;

// The shapes a defined key may have; Fits decides whether a value matches one.
enum class Kind { kInteger, kText, kBoolean, kTextList };

// The keys of an adapter object that the document defines, with their
// types; keys beyond these are ignored.
constexpr std::pair<std::string_view, Kind> kGpuKeys[] = {
    {"adl_adapter_index", Kind::kInteger},
    {"pci_address", Kind::kText},
    {"name", Kind::kText},
    {"udid", Kind::kText},
    {"vendor_id", Kind::kInteger},
    {"display_name", Kind::kText},
    {"present", Kind::kBoolean},
    {"exist", Kind::kBoolean},
    {"driver_registry_path", Kind::kText},
    {"driver_registry_path_ext", Kind::kText},
    {"pnp_string", Kind::kText},
    {"os_display_index", Kind::kInteger},
    {"asic_types", Kind::kTextList},
    {"memory_type", Kind::kText},
    {"memory_size", Kind::kInteger},
    {"memory_bandwidth", Kind::kInteger},
    {"bios_part_number", Kind::kText},
    {"bios_version", Kind::kText},
    {"bios_date", Kind::kText},
    {"overdrive_supported", Kind::kBoolean},
    {"overdrive_enabled", Kind::kBoolean},
    {"overdrive_version", Kind::kInteger},
    {"temperature", Kind::kInteger},
    {"fan_speed_percent", Kind::kInteger},
    {"fan_speed_rpm", Kind::kInteger},
    {"core_clock", Kind::kInteger},
    {"memory_clock", Kind::kInteger},
    {"core_voltage", Kind::kInteger},
    {"core_utilization", Kind::kInteger},
    {"memory_utilization", Kind::kInteger},
    {"power_draw", Kind::kInteger},
};

bool Fits(const json& value, Kind kind) {
  // Null is accepted for every kind and is later read like an absent key.
  if (value.is_null()) return true;
  switch (kind) {
    case Kind::kInteger:
      // The JSON library keeps non-negative integers as unsigned, so those need an upper limit:
      // 9223372036854775808 is refused, as it would not survive the conversion to int64_t.
      // Negative integers are already signed and pass. A number written as 1.0 is a floating-point
      // value and does not fit.
      return value.is_number_integer() &&
             (!value.is_number_unsigned() ||
              value.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()));
    case Kind::kText:
      return value.is_string();
    case Kind::kBoolean:
      return value.is_boolean();
    case Kind::kTextList:
      // An empty list fits, since all_of is true for no elements.
      return value.is_array() &&
             std::all_of(value.begin(), value.end(), [](const json& v) { return v.is_string(); });
  }
  return false;
}

// Call this only after the key has passed Fits as an integer, because get throws on a value such
// as a string. An empty optional means no reading, which stays distinct from a reading of 0.
std::optional<int64_t> OptionalInteger(const json& gpu, const char* key) {
  auto it = gpu.find(key);
  if (it == gpu.end() || it->is_null()) return std::nullopt;
  return it->get<int64_t>();
}

// Absent, null and empty text all come out as an empty string, so the caller cannot tell them
// apart.
std::string Text(const json& gpu, const char* key) {
  auto it = gpu.find(key);
  return it == gpu.end() || it->is_null() ? std::string() : it->get<std::string>();
}

}  // namespace

tolvane::Result<std::vector<ADLDevice>> ParseADLOutput(std::string_view document) {
  // With exceptions turned off, a syntax error comes back as a discarded value, which must be
  // tested before any other use.
  json parsed = json::parse(document, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return tolvane::Fail("invalid JSON in the probe document");
  if (!parsed.is_object()) return tolvane::Fail("the probe document is not a JSON object");

  if (auto driver = parsed.find("driver"); driver != parsed.end() && !driver->is_null()) {
    // The object test has to come first, because value() throws on anything else. A missing
    // version or build defaults to null, which Fits accepts. The driver data is only checked and
    // does not reach the result.
    if (!driver->is_object() || !Fits(driver->value("version", json()), Kind::kText) ||
        !Fits(driver->value("build", json()), Kind::kText)) {
      return tolvane::Fail("probe document: driver has the wrong type");
    }
  }
  std::vector<ADLDevice> devices;
  auto gpus = parsed.find("gpus");
  // A document without a gpus list means no cards, not a failure.
  if (gpus == parsed.end() || gpus->is_null()) return devices;
  if (!gpus->is_array()) return tolvane::Fail("probe document: gpus is not a list");
  for (const json& gpu : *gpus) {
    if (!gpu.is_object()) return tolvane::Fail("probe document: a gpu is not an object");
    // Every defined key is checked, including those not copied below, so a numeric bios_date
    // rejects the document even though no device field uses it.
    for (const auto& [key, kind] : kGpuKeys) {
      auto it = gpu.find(key);
      if (it != gpu.end() && !Fits(*it, kind)) {
        return tolvane::Fail(fmt::format("probe document: {} has the wrong type", key));
      }
    }
    ADLDevice device;
    device.PCIAddress = Text(gpu, "pci_address");
    device.ProductName = Text(gpu, "name");
    device.MemorySize = OptionalInteger(gpu, "memory_size");
    // Without a type list, Integrated keeps its default; with one, even an empty one, it is set to
    // whether the integrated marker is present.
    if (auto types = gpu.find("asic_types"); types != gpu.end() && !types->is_null()) {
      device.Integrated =
          std::find(types->begin(), types->end(), "ADL_ASIC_INTEGRATED") != types->end();
    }
    device.FanSpeed = OptionalInteger(gpu, "fan_speed_percent");
    device.GPUTemperature = OptionalInteger(gpu, "temperature");
    device.PowerDraw = OptionalInteger(gpu, "power_draw");
    device.CoreClock = OptionalInteger(gpu, "core_clock");
    device.MemoryClock = OptionalInteger(gpu, "memory_clock");
    devices.push_back(std::move(device));
  }
  return devices;
}

tolvane::Result<std::vector<ADLDevice>> ADLGraphicsCards(const std::string& folder,
                                                         std::chrono::milliseconds timeout) {
  // An empty folder means the directory of the running executable, so the helper is then expected
  // beside it.
  std::filesystem::path place = platform::PathFromText(folder);
  if (place.empty()) {
    auto self = platform::ExecutablePath();
    if (!self) return std::unexpected(self.error());
    place = platform::PathFromText(*self).parent_path();
  }
  platform::StartOptions options;
  options.program =
      platform::TextFromPath(place / platform::PathFromText(platform::ProgramFileName("cardprobe")));
  // The tool's failure texts are not shown.
  options.error = platform::OutputTarget::Discard();
  // A failure to run the helper is returned as it is, and parsing starts only once its output is
  // at hand.
  auto document = platform::RunForOutput(options, {.timeout = timeout});
  if (!document) return std::unexpected(document.error());
  return ParseADLOutput(*document);
}

}  // namespace hardware
