// A stand-in for the display library, loaded by the probe tool in tests in
// place of the real one. It answers every entry point from a scenario file
// and appends one line per call it receives to a log file, so that a test can
// see what the tool asked for and in which order.
//
// Environment:
//   FAKE_ADL_SCENARIO  path of the scenario (JSON); without it the library
//                      reports no driver and no adapters.
//   FAKE_ADL_LOG       path of the call log (appended to).
//
// Scenario (every key optional):
//   {
//     "statuses": {"<entry point>": <status>},   // for every call of it
//     "driver": {"build": "..", "version": "..", "preferred_version": ".."},
//     "count": <int>,                             // default: number of adapters
//     "adapters": [{
//       "index": <int>,                           // default: position
//       "bus", "device", "function", "vendor", "present", "exist",
//       "os_display_index": <int>,
//       "udid", "name", "display_name", "driver_registry_path",
//       "driver_registry_path_ext", "pnp_string": "<text>",
//       "statuses": {"<entry point>": <status>},  // this adapter only
//       "asic": [types, valid],
//       "memory": {"size", "type", "bandwidth"},
//       "bios": {"part_number", "version", "date"},
//       "overdrive": [supported, enabled, version],
//       "pmlog": {"<sensor>": value},             // the supported sensors
//       "od8": {"count": n, "list_size": m, "capabilities": c,
//               "settings": {"<i>": [a, b, c, d]}},
//       "temperature": <millidegrees>, "fan_percent": <int>, "fan_rpm": <int>,
//       "activity": [engine, memory, voltage, percent, level, speed, lanes, max],
//       "power": <1/256 W>
//     }]
//   }
// A call whose data key is missing answers -8 (not supported). A status of 0
// or above still fills the record, so a tool that takes a positive status
// for success shows it. Records are written at byte offsets of their own,
// not through the tool's structures, so a layout slip in the tool shows.
//
// Log lines: "load" when the library is loaded, then "<entry point> <args>"
// per call. "dirty <entry point>" when a record that must arrive zeroed (or
// with only its documented fields set) did not; "bad_context <entry point>"
// when a call did not carry the context that create handed out.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using json = nlohmann::json;
using AllocCallback = void* (*)(int);

constexpr int kNotSupported = -8;
constexpr int kAdapterInfoSize = 1572;
constexpr int kTextSize = 256;

int g_context_token = 0;
void* const kContext = &g_context_token;
AllocCallback g_alloc = nullptr;

void Log(const std::string& line) {
  const char* path = std::getenv("FAKE_ADL_LOG");
  if (path == nullptr) return;
  if (std::FILE* file = std::fopen(path, "a")) {
    std::fprintf(file, "%s\n", line.c_str());
    std::fclose(file);
  }
}

__attribute__((constructor)) void OnLoad() { Log("load"); }

json LoadScenario() {
  const char* path = std::getenv("FAKE_ADL_SCENARIO");
  if (path == nullptr) return json::object();
  std::ifstream in(path);
  json scenario = json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!scenario.is_object()) {
    Log(std::string("scenario_error ") + path);
    return json::object();
  }
  return scenario;
}

const json& Scenario() {
  static const json scenario = LoadScenario();
  return scenario;
}

const json& Adapters() {
  static const json empty = json::array();
  const json& s = Scenario();
  return s.contains("adapters") && s["adapters"].is_array() ? s["adapters"] : empty;
}

const json* AdapterAt(int index) {
  const json& adapters = Adapters();
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    if (adapters[i].value("index", static_cast<int>(i)) == index) return &adapters[i];
  }
  return nullptr;
}

int StatusOr(const char* call, const json* adapter, int fallback) {
  if (adapter != nullptr && adapter->contains("statuses") &&
      (*adapter)["statuses"].contains(call)) {
    return (*adapter)["statuses"][call].get<int>();
  }
  const json& s = Scenario();
  if (s.contains("statuses") && s["statuses"].contains(call)) {
    return s["statuses"][call].get<int>();
  }
  return fallback;
}

// The status of a per-adapter call: an unknown adapter is an invalid index,
// and missing data is an unsupported feature.
int AdapterStatus(const char* call, const json* adapter, const char* data_key) {
  if (adapter == nullptr) return StatusOr(call, nullptr, -5);
  if (data_key != nullptr && !adapter->contains(data_key)) {
    return StatusOr(call, adapter, kNotSupported);
  }
  return StatusOr(call, adapter, 0);
}

void CheckContext(void* context, const char* call) {
  if (context != kContext) Log(std::string("bad_context ") + call);
}

void CheckZero(const void* record, std::size_t begin, std::size_t end, const char* call) {
  const auto* bytes = static_cast<const unsigned char*>(record);
  for (std::size_t i = begin; i < end; ++i) {
    if (bytes[i] != 0) {
      Log(std::string("dirty ") + call);
      return;
    }
  }
}

void PutI32(void* record, std::size_t offset, int32_t value) {
  std::memcpy(static_cast<unsigned char*>(record) + offset, &value, sizeof value);
}
void PutI64(void* record, std::size_t offset, int64_t value) {
  std::memcpy(static_cast<unsigned char*>(record) + offset, &value, sizeof value);
}
int32_t GetI32(const void* record, std::size_t offset) {
  int32_t value;
  std::memcpy(&value, static_cast<const unsigned char*>(record) + offset, sizeof value);
  return value;
}

// A text of 256 bytes or more fills its field with no terminator, as a
// careless library might.
void PutText(void* record, std::size_t offset, const std::string& text) {
  auto* field = static_cast<char*>(record) + offset;
  std::size_t n = text.size() < kTextSize ? text.size() : kTextSize;
  std::memcpy(field, text.data(), n);
  if (n < kTextSize) field[n] = '\0';
}

std::string Str(const json& object, const char* key) { return object.value(key, std::string()); }
int64_t Int(const json& object, const char* key, int64_t fallback = 0) {
  return object.value(key, fallback);
}

}  // namespace

extern "C" {

int ADL2_Main_Control_Create(AllocCallback callback, int connected_only, void** context) {
  Log("ADL2_Main_Control_Create " + std::to_string(connected_only));
  g_alloc = callback;
  int status = StatusOr("ADL2_Main_Control_Create", nullptr, 0);
  if (status < 0) return status;
  *context = kContext;
  return status;
}

int ADL2_Main_Control_Destroy(void* context) {
  Log("ADL2_Main_Control_Destroy");
  CheckContext(context, "ADL2_Main_Control_Destroy");
  return StatusOr("ADL2_Main_Control_Destroy", nullptr, 0);
}

int ADL2_Graphics_VersionsX2_Get(void* context, void* versions) {
  constexpr const char* kCall = "ADL2_Graphics_VersionsX2_Get";
  Log(kCall);
  CheckContext(context, kCall);
  CheckZero(versions, 0, 1024, kCall);
  const json& s = Scenario();
  int status = StatusOr(kCall, nullptr, s.contains("driver") ? 0 : kNotSupported);
  if (status < 0 || !s.contains("driver")) return status;
  const json& driver = s["driver"];
  PutText(versions, 0, Str(driver, "build"));
  PutText(versions, 256, Str(driver, "version"));
  PutText(versions, 512, Str(driver, "preferred_version"));
  PutText(versions, 768, "not read by anyone");
  return status;
}

int ADL2_Adapter_NumberOfAdapters_Get(void* context, int* count) {
  constexpr const char* kCall = "ADL2_Adapter_NumberOfAdapters_Get";
  Log(kCall);
  CheckContext(context, kCall);
  int status = StatusOr(kCall, nullptr, 0);
  if (status < 0) return status;
  *count = static_cast<int>(Int(Scenario(), "count", static_cast<int64_t>(Adapters().size())));
  return status;
}

int ADL2_Adapter_AdapterInfo_Get(void* context, void* records, int size) {
  constexpr const char* kCall = "ADL2_Adapter_AdapterInfo_Get";
  Log(std::string(kCall) + " " + std::to_string(size));
  CheckContext(context, kCall);
  if (size < 0 || size % kAdapterInfoSize != 0) Log(std::string("bad_size ") + kCall);
  const std::size_t capacity = size > 0 ? static_cast<std::size_t>(size) / kAdapterInfoSize : 0;
  CheckZero(records, 0, capacity * kAdapterInfoSize, kCall);
  int status = StatusOr(kCall, nullptr, 0);
  if (status < 0) return status;
  const json& adapters = Adapters();
  for (std::size_t i = 0; i < adapters.size() && i < capacity; ++i) {
    const json& a = adapters[i];
    void* r = static_cast<unsigned char*>(records) + i * kAdapterInfoSize;
    PutI32(r, 0, kAdapterInfoSize);
    PutI32(r, 4, static_cast<int32_t>(Int(a, "index", static_cast<int64_t>(i))));
    PutText(r, 8, Str(a, "udid"));
    PutI32(r, 264, static_cast<int32_t>(Int(a, "bus")));
    PutI32(r, 268, static_cast<int32_t>(Int(a, "device")));
    PutI32(r, 272, static_cast<int32_t>(Int(a, "function")));
    PutI32(r, 276, static_cast<int32_t>(Int(a, "vendor", 1002)));
    PutText(r, 280, Str(a, "name"));
    PutText(r, 536, Str(a, "display_name"));
    PutI32(r, 792, static_cast<int32_t>(Int(a, "present", 1)));
    PutI32(r, 796, static_cast<int32_t>(Int(a, "exist", 1)));
    PutText(r, 800, Str(a, "driver_registry_path"));
    PutText(r, 1056, Str(a, "driver_registry_path_ext"));
    PutText(r, 1312, Str(a, "pnp_string"));
    PutI32(r, 1568, static_cast<int32_t>(Int(a, "os_display_index")));
  }
  return status;
}

int ADL2_Adapter_MemoryInfo_Get(void* context, int index, void* memory) {
  constexpr const char* kCall = "ADL2_Adapter_MemoryInfo_Get";
  Log(std::string(kCall) + " " + std::to_string(index));
  CheckContext(context, kCall);
  CheckZero(memory, 0, 272, kCall);
  const json* a = AdapterAt(index);
  int status = AdapterStatus(kCall, a, "memory");
  if (status < 0) return status;
  const json& m = (*a)["memory"];
  PutI64(memory, 0, Int(m, "size"));
  PutText(memory, 8, Str(m, "type"));
  PutI64(memory, 264, Int(m, "bandwidth"));
  return status;
}

int ADL2_Adapter_VideoBiosInfo_Get(void* context, int index, void* bios) {
  constexpr const char* kCall = "ADL2_Adapter_VideoBiosInfo_Get";
  Log(std::string(kCall) + " " + std::to_string(index));
  CheckContext(context, kCall);
  CheckZero(bios, 0, 768, kCall);
  const json* a = AdapterAt(index);
  int status = AdapterStatus(kCall, a, "bios");
  if (status < 0) return status;
  const json& b = (*a)["bios"];
  PutText(bios, 0, Str(b, "part_number"));
  PutText(bios, 256, Str(b, "version"));
  PutText(bios, 512, Str(b, "date"));
  return status;
}

int ADL2_Overdrive_Caps(void* context, int index, int* supported, int* enabled, int* version) {
  constexpr const char* kCall = "ADL2_Overdrive_Caps";
  Log(std::string(kCall) + " " + std::to_string(index));
  CheckContext(context, kCall);
  if (*supported != 0 || *enabled != 0 || *version != 0) Log(std::string("dirty ") + kCall);
  const json* a = AdapterAt(index);
  int status = AdapterStatus(kCall, a, "overdrive");
  if (status < 0) return status;
  const json& o = (*a)["overdrive"];
  *supported = o.at(0).get<int>();
  *enabled = o.at(1).get<int>();
  *version = o.at(2).get<int>();
  return status;
}

int ADL2_Overdrive5_Temperature_Get(void* context, int index, int controller, void* record) {
  constexpr const char* kCall = "ADL2_Overdrive5_Temperature_Get";
  Log(std::string(kCall) + " " + std::to_string(index) + " " + std::to_string(controller));
  CheckContext(context, kCall);
  if (GetI32(record, 0) != 8) Log(std::string("dirty ") + kCall);
  const json* a = AdapterAt(index);
  int status = AdapterStatus(kCall, a, "temperature");
  if (status < 0) return status;
  PutI32(record, 4, (*a)["temperature"].get<int32_t>());
  return status;
}

int ADL2_Overdrive5_FanSpeed_Get(void* context, int index, int controller, void* record) {
  constexpr const char* kCall = "ADL2_Overdrive5_FanSpeed_Get";
  const int32_t type = GetI32(record, 4);
  Log(std::string(kCall) + " " + std::to_string(index) + " " + std::to_string(controller) + " " +
      std::to_string(type));
  CheckContext(context, kCall);
  CheckZero(record, 0, 4, kCall);
  CheckZero(record, 8, 16, kCall);
  const json* a = AdapterAt(index);
  const char* key = type == 1 ? "fan_percent" : type == 2 ? "fan_rpm" : "no such speed type";
  int status = AdapterStatus(kCall, a, key);
  if (status < 0) return status;
  PutI32(record, 8, (*a)[key].get<int32_t>());
  return status;
}

int ADL2_Overdrive5_FanSpeedInfo_Get(void* context, int index, int controller, void*) {
  Log("ADL2_Overdrive5_FanSpeedInfo_Get " + std::to_string(index) + " " +
      std::to_string(controller));
  CheckContext(context, "ADL2_Overdrive5_FanSpeedInfo_Get");
  return kNotSupported;
}

int ADL2_Overdrive5_CurrentActivity_Get(void* context, int index, void* record) {
  constexpr const char* kCall = "ADL2_Overdrive5_CurrentActivity_Get";
  Log(std::string(kCall) + " " + std::to_string(index));
  CheckContext(context, kCall);
  const json* a = AdapterAt(index);
  int status = AdapterStatus(kCall, a, "activity");
  if (status < 0) return status;
  const json& values = (*a)["activity"];
  for (std::size_t i = 0; i < 8 && i < values.size(); ++i) {
    PutI32(record, 4 + 4 * i, values[i].get<int32_t>());
  }
  PutI32(record, 36, 0x5eed);  // reserved: not to be shown
  return status;
}

int ADL2_Overdrive6_CurrentPower_Get(void* context, int index, int power_type, int* power) {
  constexpr const char* kCall = "ADL2_Overdrive6_CurrentPower_Get";
  Log(std::string(kCall) + " " + std::to_string(index) + " " + std::to_string(power_type));
  CheckContext(context, kCall);
  const json* a = AdapterAt(index);
  int status = AdapterStatus(kCall, a, "power");
  if (status < 0) return status;
  *power = (*a)["power"].get<int>();
  return status;
}

int ADL2_New_QueryPMLogData_Get(void* context, int index, void* record) {
  constexpr const char* kCall = "ADL2_New_QueryPMLogData_Get";
  Log(std::string(kCall) + " " + std::to_string(index));
  CheckContext(context, kCall);
  CheckZero(record, 0, 2052, kCall);
  const json* a = AdapterAt(index);
  int status = AdapterStatus(kCall, a, "pmlog");
  if (status < 0) return status;
  PutI32(record, 0, 256);
  for (const auto& [sensor, value] : (*a)["pmlog"].items()) {
    const std::size_t at = 4 + 8 * static_cast<std::size_t>(std::stoi(sensor));
    PutI32(record, at, 1);
    PutI32(record, at + 4, value.get<int32_t>());
  }
  return status;
}

int ADL2_Overdrive8_Init_SettingX2_Get(void* context, int index, int* capabilities, int* count,
                                       int** list) {
  constexpr const char* kCall = "ADL2_Overdrive8_Init_SettingX2_Get";
  Log(std::string(kCall) + " " + std::to_string(index) + " " + std::to_string(*count));
  CheckContext(context, kCall);
  const json* a = AdapterAt(index);
  int status = AdapterStatus(kCall, a, "od8");
  if (status < 0) return status;
  const json& od8 = (*a)["od8"];
  // The count handed back may be anything, also negative. The list holds
  // that many settings when it is positive, or "list_size" when that is more,
  // so that reading past the count shows as wrong values, not as a crash.
  const int n = static_cast<int>(Int(od8, "count", 52));
  const int list_size = static_cast<int>(Int(od8, "list_size", 0));
  const int allocated = n > list_size ? (n > 0 ? n : 0) : list_size;
  if (g_alloc == nullptr) {
    Log(std::string("no_allocator ") + kCall);
    return -11;
  }
  auto* settings = static_cast<int*>(g_alloc(allocated * 4 * static_cast<int>(sizeof(int))));
  if (settings == nullptr) {
    Log(std::string("alloc_failed ") + kCall);
    return -1;
  }
  std::memset(settings, 0, static_cast<std::size_t>(allocated) * 4 * sizeof(int));
  if (od8.contains("settings")) {
    for (const auto& [position, values] : od8["settings"].items()) {
      const int at = std::stoi(position);
      for (int k = 0; k < 4 && at < allocated; ++k) settings[at * 4 + k] = values.at(k).get<int>();
    }
  }
  *capabilities = static_cast<int>(Int(od8, "capabilities"));
  *count = n;
  *list = settings;
  return status;
}

// Left out of the incomplete variant, which stands for a library too old
// for the tool.
#ifndef FAKE_ADL_WITHOUT_INIT_SETTING
int ADL2_Overdrive8_Init_Setting_Get(void* context, int index, void*) {
  Log("ADL2_Overdrive8_Init_Setting_Get " + std::to_string(index));
  CheckContext(context, "ADL2_Overdrive8_Init_Setting_Get");
  return kNotSupported;
}
#endif

int ADL2_GPUVMPageSize_Info_Set(void* context, int index, int page_size) {
  constexpr const char* kCall = "ADL2_GPUVMPageSize_Info_Set";
  Log(std::string(kCall) + " " + std::to_string(index) + " " + std::to_string(page_size));
  CheckContext(context, kCall);
  return AdapterStatus(kCall, AdapterAt(index), nullptr);
}

int ADL2_Adapter_ASICFamilyType_Get(void* context, int index, int* types, int* valid) {
  constexpr const char* kCall = "ADL2_Adapter_ASICFamilyType_Get";
  Log(std::string(kCall) + " " + std::to_string(index));
  CheckContext(context, kCall);
  if (*types != 0 || *valid != 0) Log(std::string("dirty ") + kCall);
  const json* a = AdapterAt(index);
  int status = AdapterStatus(kCall, a, "asic");
  if (status < 0) return status;
  *types = static_cast<int>((*a)["asic"].at(0).get<int64_t>());
  *valid = static_cast<int>((*a)["asic"].at(1).get<int64_t>());
  return status;
}

}  // extern "C"
