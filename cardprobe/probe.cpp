/*
 * Runs the probe from arguments to finished JSON document. Run checks the page size first, then
 * loads the library, creates its context and hands both to a Probe, which prints the document
 * piece by piece as it queries the driver. Failures in the arguments, the library load, the
 * context or the adapter list end the run with status 1. A failed query about one adapter only
 * leaves its members out. The context must exist before any query and is released after the last
 * one by a guard.
 */
#include "cardprobe/probe.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cardprobe/adl.h"
#include "cardprobe/json_text.h"

namespace cardprobe {
namespace {

using tolvane::Error;
using tolvane::Fail;
using tolvane::Result;
using tolvane::Status;

constexpr const char* kWrongArgsCount = "Wrong args count. Usage: cardprobe [setPageSize pageSize]";
constexpr const char* kBadArgs = "Bad args. Usage: cardprobe [setPageSize pageSize]";
constexpr const char* kBadPageSize = "Bad args. pageSize shoud be 1 or 2";

// Fixed line numbers of the fatal report: logs and their readers match on
// them, so they must not follow this file's layout.
constexpr int kLineContextCreate = 225;
// Used when the library cannot tell how many adapters there are.
constexpr int kLineAdapterCount = 246;
constexpr int kLineAdapterInfo = 254;

constexpr int32_t kAmdVendorId = 1002;

// Writes the fatal call's report and answers the failure text of the run.
Error FatalStatus(std::FILE* err, int status, int line) {
  fmt::print(err, "ADL error {} in func '{}' at line {} : {}.\n", status, "main", line,
             adlStatusName(status));
  return Error(std::string(adlStatusName(status)));
}

int Failed(std::FILE* err, const Error& error) {
  fmt::print(err, "{}\n", error.Message());
  return 1;
}

// The settings list comes from adlAlloc, which uses malloc, so it has to go back through free and
// not delete.
struct FreeDeleter {
  void operator()(int* list) const { std::free(list); }
};

// Indexed by bit number: bit 0 of the family mask is the first name, bit 7 the last. The order is
// therefore part of the meaning.
constexpr std::string_view kAsicTypeNames[] = {
    "ADL_ASIC_DISCRETE", "ADL_ASIC_INTEGRATED", "ADL_ASIC_FIREGL",     "ADL_ASIC_FIREMV",
    "ADL_ASIC_XGP",      "ADL_ASIC_FUSION",     "ADL_ASIC_FIRESTREAM", "ADL_ASIC_EMBEDDED",
};

// A record is kept when it is an AMD adapter and is not another record of
// the adapter kept just before: the library may list one adapter under
// several consecutive records.
std::vector<AdapterInfo> KeepAdapters(const std::vector<AdapterInfo>& records) {
  std::vector<AdapterInfo> kept;
  for (const AdapterInfo& record : records) {
    if (record.vendor_id != kAmdVendorId) continue;
    // Only the last kept record is compared, and the function number plays no part. Records at bus
    // 3, 3, 5, 3 with device 0 throughout keep the first, third and fourth. A skipped record of
    // another vendor in between does not break up a run of duplicates.
    if (!kept.empty() && kept.back().bus_number == record.bus_number &&
        kept.back().device_number == record.device_number) {
      continue;
    }
    kept.push_back(record);
  }
  return kept;
}

// Prints the document for one library context. It keeps a reference to the function table and
// borrows the context and both streams, so all of them must outlive it. Output goes straight to
// the stream, which makes the order of calls the order of members in the document.
class Probe {
 public:
  Probe(const AdlApi& api, AdlContext context, int page_size, std::FILE* out, std::FILE* err)
      : api_(api), context_(context), page_size_(page_size), out_(out), err_(err) {}

  Status Write() {
    Line("{");
    Line("  \"driver\":");
    Line("  {");
    WriteDriver();
    Line("  },");
    Line("  \"gpus\":");
    Line("  [");
    // The opening lines are already written by now, so when this fails the document stops inside
    // the "gpus" list and the exit status tells the reader so.
    auto records = ReadAdapters();
    if (!records) return std::unexpected(records.error());
    std::vector<AdapterInfo> kept = KeepAdapters(*records);
    for (std::size_t i = 0; i < kept.size(); ++i) {
      // The comma between adapters depends on knowing the last one, which is why filtering is
      // finished before the first adapter is written.
      WriteAdapter(kept[i], i + 1 == kept.size());
    }
    Line("  ]");
    Line("}");
    return {};
  }

 private:
  void Line(std::string_view line) { fmt::print(out_, "{}\n", line); }

  // Takes a value that is already JSON and puts a comma after it without exception, so callers can
  // leave members out freely. WriteAdapter ends the object with a member that has no comma. Keys
  // are not escaped.
  void Member(std::string_view key, std::string_view value) {
    fmt::print(out_, "      \"{}\": {},\n", key, value);
  }
  void Integer(std::string_view key, int64_t value) { Member(key, fmt::format("{}", value)); }
  void Boolean(std::string_view key, int32_t value) { Member(key, value != 0 ? "true" : "false"); }
  void Text(std::string_view key, std::string_view value) { Member(key, JsonString(value)); }

  void WriteDriver() {
    DriverVersions versions{};
    // On failure the "driver" object stays empty, which is still valid JSON, and the run goes on.
    if (!AdlSucceeded(api_.graphics_versions_get(context_, &versions))) return;
    std::string_view version = TextOf(versions.preferred_version);
    if (version.empty()) version = TextOf(versions.version);
    Line(fmt::format("    \"version\": {},", JsonString(version)));
    // Written through Line because it closes the object and Member would add a comma.
    Line(fmt::format("    \"build\": {}", JsonString(TextOf(versions.build))));
  }

  Result<std::vector<AdapterInfo>> ReadAdapters() {
    int count = 0;
    int status = api_.number_of_adapters_get(context_, &count);
    if (!AdlSucceeded(status)) return Fail(FatalStatus(err_, status, kLineAdapterCount));
    // No adapters is a normal result and gives an empty "gpus" list. It also keeps a negative
    // count away from the cast to size_t below.
    if (count <= 0) return std::vector<AdapterInfo>();
    // The buffer size travels as an int; a count past it is no real machine.
    if (count > INT_MAX / static_cast<int>(sizeof(AdapterInfo))) {
      return Fail(fmt::format("ADL adapter count out of range: {}", count));
    }
    std::vector<AdapterInfo> records(static_cast<std::size_t>(count));
    status = api_.adapter_info_get(context_, records.data(),
                                   count * static_cast<int>(sizeof(AdapterInfo)));
    if (!AdlSucceeded(status)) return Fail(FatalStatus(err_, status, kLineAdapterInfo));
    return records;
  }

  void WriteAdapter(const AdapterInfo& adapter, bool last) {
    const int index = adapter.adapter_index;
    // Zero means that no page size was asked for. Otherwise the setting is applied to every kept
    // adapter before its queries, and a failure is printed by name without stopping the run.
    if (page_size_ != 0) {
      int status = api_.gpu_vm_page_size_set(context_, index, page_size_);
      Line(fmt::format("Set PageSize: {}", adlStatusName(status)));
    }
    Line("    {");
    Integer("adl_adapter_index", index);
    // Bus 10, device 0, function 1 gives "0a:00.1". The casts make a negative number print as
    // plain hexadecimal digits instead of with a minus sign.
    Text("pci_address", fmt::format("{:02x}:{:02x}.{:x}", static_cast<uint32_t>(adapter.bus_number),
                                    static_cast<uint32_t>(adapter.device_number),
                                    static_cast<uint32_t>(adapter.function_number)));
    Text("name", TextOf(adapter.adapter_name));
    Text("udid", TextOf(adapter.udid));
    Integer("vendor_id", adapter.vendor_id);
    Text("display_name", TextOf(adapter.display_name));
    Boolean("present", adapter.present);
    Boolean("exist", adapter.exist);
    Text("driver_registry_path", TextOf(adapter.driver_registry_path));
    Text("driver_registry_path_ext", TextOf(adapter.driver_registry_path_ext));
    Text("pnp_string", TextOf(adapter.pnp_string));
    Integer("os_display_index", adapter.os_display_index);
    WriteAsicTypes(index);
    WriteMemory(index);
    WriteBios(index);
    WriteOverdrive(index);
    // Closes the object without a comma, whichever of the optional members above were written.
    Line("      \"json_sentinel\": null");
    Line(last ? "    }" : "    },");
  }

  void WriteAsicTypes(int index) {
    int types = 0;
    int valid = 0;
    if (!AdlSucceeded(api_.asic_family_type_get(context_, index, &types, &valid))) return;
    // A type bit counts only if the library also marks it valid: types 5 with valid 4 leaves only
    // bit 2, "ADL_ASIC_FIREGL". Unsigned values keep the test of bit 31 well defined.
    const uint32_t bits = static_cast<uint32_t>(types) & static_cast<uint32_t>(valid);
    std::string names;
    for (unsigned bit = 0; bit < 32; ++bit) {
      if ((bits & (1u << bit)) == 0) continue;
      if (!names.empty()) names += ", ";
      names += '"';
      // Bits 8 to 31 have no name in the table; each one set adds its own "ADL_ASIC_UNKNOWN"
      // entry.
      names += bit < std::size(kAsicTypeNames) ? kAsicTypeNames[bit] : "ADL_ASIC_UNKNOWN";
      names += '"';
    }
    Line(fmt::format("      \"asic_types\": [{}],", names));
  }

  void WriteMemory(int index) {
    MemoryInfo memory{};
    if (!AdlSucceeded(api_.memory_info_get(context_, index, &memory))) return;
    Text("memory_type", TextOf(memory.type));
    Integer("memory_size", memory.size);
    Integer("memory_bandwidth", memory.bandwidth);
  }

  void WriteBios(int index) {
    BiosInfo bios{};
    if (!AdlSucceeded(api_.video_bios_info_get(context_, index, &bios))) return;
    Text("bios_part_number", TextOf(bios.part_number));
    Text("bios_version", TextOf(bios.version));
    Text("bios_date", TextOf(bios.date));
  }

  void WriteOverdrive(int index) {
    int supported = 0;
    int enabled = 0;
    int version = 0;
    if (!AdlSucceeded(api_.overdrive_caps(context_, index, &supported, &enabled, &version))) {
      return;
    }
    Boolean("overdrive_supported", supported);
    Boolean("overdrive_enabled", enabled);
    Integer("overdrive_version", version);
    if (supported == 0) return;
    // From version 8 on the performance log is tried first. If that query fails, control falls
    // through to the older calls, so exactly one of the two sensor writers runs for a supported
    // adapter.
    if (version >= 8) {
      // Zeroed, so that an entry the library leaves alone reads unsupported.
      auto log = std::make_unique<PerformanceLog>();
      if (AdlSucceeded(api_.query_pm_log_data_get(context_, index, log.get()))) {
        WriteNewerSensors(index, *log);
        return;
      }
    }
    WriteOlderSensors(index);
  }

  static std::optional<int32_t> Sensor(const PerformanceLog& log, std::size_t position) {
    // The position is not checked, so callers must pass one below kPerformanceLogSensors, as the
    // kSensor constants are.
    const PerformanceLogSensor& sensor = log.sensors[position];
    if (sensor.supported == 0) return std::nullopt;
    return sensor.value;
  }

  // Unsupported sensors are left out rather than written as zero, so a zero in the document is a
  // real reading.
  void WriteNewerSensors(int index, const PerformanceLog& log) {
    auto write = [&](std::string_view key, std::size_t position) {
      if (auto value = Sensor(log, position)) Integer(key, *value);
    };
    write("temperature", kSensorTemperature);
    // A percentage from the log wins; the settings are queried only when it has none.
    if (auto percent = Sensor(log, kSensorFanPercent)) {
      Integer("fan_speed_percent", *percent);
    } else if (auto fallback = FanPercentFromRpm(index, log)) {
      Integer("fan_speed_percent", *fallback);
    }
    write("fan_speed_rpm", kSensorFanRpm);
    write("core_clock", kSensorCoreClock);
    write("memory_clock", kSensorMemoryClock);
    write("core_voltage", kSensorCoreVoltage);
    write("core_utilization", kSensorCoreUtilization);
    write("memory_utilization", kSensorMemoryUtilization);
    write("power_draw", kSensorPowerDraw);
  }

  // Cards whose log has no fan percentage still report rpm; the fan's top
  // speed from the overdrive settings turns it into one.
  std::optional<int64_t> FanPercentFromRpm(int index, const PerformanceLog& log) {
    Od8InitSettings settings{};
    settings.count = kOd8Settings;
    int capabilities = 0;
    int count = kOd8Settings;
    int* list = nullptr;
    int status = api_.od8_init_setting_x2_get(context_, index, &capabilities, &count, &list);
    // Takes ownership before the status is looked at, so a list handed back along with a failure
    // is freed too. An empty pointer is never passed to the deleter.
    std::unique_ptr<int, FreeDeleter> owned(list);
    // Stricter than AdlSucceeded: a warning status also gives up the fallback.
    if (status != kAdlOk || owned == nullptr) return std::nullopt;
    // Only as many settings as the library says it wrote are read from its list.
    const int copied = std::clamp(count, 0, kOd8Settings);
    std::memcpy(settings.settings.data(), owned.get(),
                static_cast<std::size_t>(copied) * sizeof(Od8Setting));
    settings.count = copied;
    settings.capabilities = capabilities;
    owned.reset();

    const int32_t top_rpm = settings.settings[kOd8FanSetting].values[kOd8FanTopRpmValue];
    auto rpm = Sensor(log, kSensorFanRpm);
    // Guards the division as well: a top speed of zero or less gives no percentage.
    if (top_rpm <= 0 || !rpm) return std::nullopt;
    // Widened so that an absurd rpm cannot overflow; real values give the
    // same quotient as 32-bit arithmetic.
    return static_cast<int64_t>(*rpm) * 100 / top_rpm;
  }

  void WriteOlderSensors(int index) {
    Temperature temperature{};
    temperature.size = sizeof(Temperature);
    if (AdlSucceeded(api_.od5_temperature_get(context_, index, 0, &temperature))) {
      // Whole degrees, cut toward zero: 65500 becomes 65.
      Integer("temperature", temperature.millidegrees / 1000);
    }
    // The two units are separate queries, so a card that answers only one of them still gets that
    // member.
    WriteFanSpeed(index, kFanSpeedTypePercent, "fan_speed_percent");
    WriteFanSpeed(index, kFanSpeedTypeRpm, "fan_speed_rpm");
    CurrentActivity activity{};
    if (AdlSucceeded(api_.od5_current_activity_get(context_, index, &activity))) {
      // From 10 kHz units to MHz: 120000 becomes 1200.
      Integer("core_clock", activity.engine_clock / 100);
      Integer("memory_clock", activity.memory_clock / 100);
      Integer("core_voltage", activity.voltage);
      // The key differs from the "core_utilization" of the newer log, so readers of the document
      // have to know both.
      Integer("gpu_utilization", activity.activity_percent);
      Integer("performance_level_index", activity.current_performance_level);
      Integer("pcie_bus_speed", activity.current_bus_speed);
      Integer("pcie_bus_lanes", activity.current_bus_lanes);
      Integer("maximum_pcie_bus_lanes", activity.maximum_bus_lanes);
    }
    CurrentPower power{};
    if (AdlSucceeded(api_.od6_current_power_get(context_, index, 0, &power.power))) {
      // Dividing by 256 gives whole watts: 38500 becomes 150.
      Integer("power_draw", power.power >> 8);
    }
  }

  void WriteFanSpeed(int index, int32_t speed_type, std::string_view key) {
    FanSpeedValue fan{};
    fan.speed_type = speed_type;
    if (AdlSucceeded(api_.od5_fan_speed_get(context_, index, 0, &fan))) {
      Integer(key, fan.fan_speed);
    }
  }

  const AdlApi& api_;
  AdlContext context_;
  int page_size_;
  std::FILE* out_;
  std::FILE* err_;
};

}  // namespace

Result<int> ParsePageSize(std::span<const char* const> args) {
  if (args.empty()) return 0;
  // Either no arguments or exactly two are accepted, so args[1] exists below.
  if (args.size() != 2) return Fail(kWrongArgsCount);
  const char* text = args[1];
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an older value could be
  // mistaken for a range error.
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  // Text without a leading number, such as "abc", leaves end at the start. The int32_t bounds make
  // 9999999999 a bad argument, whereas 3 passes here and gets the page size message.
  if (end == text || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
    return Fail(kBadArgs);
  }
  if (value != 1 && value != 2) return Fail(kBadPageSize);
  return static_cast<int>(value);
}

int Run(std::span<const char* const> args, std::FILE* out, std::FILE* err) {
  auto page_size = ParsePageSize(args);
  if (!page_size) return Failed(err, page_size.error());

  auto api = loadAdl();
  if (!api) return Failed(err, api.error());

  AdlContext context = nullptr;
  const int status = api->main_control_create(adlAlloc, 1, &context);
  if (!AdlSucceeded(status)) return Failed(err, FatalStatus(err, status, kLineContextCreate));
  // Made only after creation succeeded, so destroy never sees a context that was not created. From
  // here on, each return releases it.
  AdlContextGuard guard(api->main_control_destroy, context);

  Probe probe(*api, context, *page_size, out, err);
  if (auto written = probe.Write(); !written) return Failed(err, written.error());
  return 0;
}

}  // namespace cardprobe
