#pragma once

// The display library's records, entry points and status codes, as far as
// the probe uses them. Layouts are fixed by the library's binary interface:
// every record is checked against its size here so that a slip in a field
// shows at compile time rather than as garbage read from the driver.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "platform/dynamic_library.h"

namespace cardprobe {

inline constexpr std::size_t kAdlTextSize = 256;
using AdlText = char[kAdlTextSize];

// Bounded view of a text field: the library is not trusted to terminate it.
std::string_view TextOf(const AdlText& field);

struct AdapterInfo {
  int32_t size;
  int32_t adapter_index;
  AdlText udid;
  int32_t bus_number;
  int32_t device_number;
  int32_t function_number;
  int32_t vendor_id;
  AdlText adapter_name;
  AdlText display_name;
  int32_t present;
  int32_t exist;
  AdlText driver_registry_path;
  AdlText driver_registry_path_ext;
  AdlText pnp_string;
  int32_t os_display_index;
};
static_assert(sizeof(AdapterInfo) == 1572);
static_assert(offsetof(AdapterInfo, bus_number) == 264);
static_assert(offsetof(AdapterInfo, adapter_name) == 280);
static_assert(offsetof(AdapterInfo, os_display_index) == 1568);

struct DriverVersions {
  AdlText build;
  AdlText version;
  // Preferred over `version` whenever it is not empty.
  AdlText preferred_version;
  AdlText unused;
};
static_assert(sizeof(DriverVersions) == 1024);

struct MemoryInfo {
  int64_t size;
  AdlText type;
  int64_t bandwidth;
};
static_assert(sizeof(MemoryInfo) == 272);
static_assert(offsetof(MemoryInfo, bandwidth) == 264);

struct BiosInfo {
  AdlText part_number;
  AdlText version;
  AdlText date;
};
static_assert(sizeof(BiosInfo) == 768);

struct PerformanceLogSensor {
  int32_t supported;
  int32_t value;
};

inline constexpr std::size_t kPerformanceLogSensors = 256;

struct PerformanceLog {
  int32_t count;
  std::array<PerformanceLogSensor, kPerformanceLogSensors> sensors;
};
static_assert(sizeof(PerformanceLog) == 2052);

// Sensor positions in the performance log.
inline constexpr std::size_t kSensorCoreClock = 1;
inline constexpr std::size_t kSensorMemoryClock = 2;
inline constexpr std::size_t kSensorTemperature = 8;
inline constexpr std::size_t kSensorFanRpm = 14;
inline constexpr std::size_t kSensorFanPercent = 15;
inline constexpr std::size_t kSensorCoreUtilization = 19;
inline constexpr std::size_t kSensorMemoryUtilization = 20;
inline constexpr std::size_t kSensorCoreVoltage = 21;
inline constexpr std::size_t kSensorPowerDraw = 23;

struct Od8Setting {
  std::array<int32_t, 4> values;
};

inline constexpr int32_t kOd8Settings = 52;

struct Od8InitSettings {
  int32_t count;
  int32_t capabilities;
  std::array<Od8Setting, kOd8Settings> settings;
};
static_assert(sizeof(Od8InitSettings) == 840);

// The fan's top speed in rpm sits in the third value of the twelfth setting;
// it turns an rpm reading into a percentage when the log has none.
inline constexpr std::size_t kOd8FanSetting = 11;
inline constexpr std::size_t kOd8FanTopRpmValue = 2;

struct Temperature {
  int32_t size;
  int32_t millidegrees;
};
static_assert(sizeof(Temperature) == 8);

inline constexpr int32_t kFanSpeedTypePercent = 1;
inline constexpr int32_t kFanSpeedTypeRpm = 2;

struct FanSpeedValue {
  int32_t size;
  int32_t speed_type;
  int32_t fan_speed;
  int32_t flags;
};
static_assert(sizeof(FanSpeedValue) == 16);

struct CurrentActivity {
  int32_t size;
  int32_t engine_clock;  // 10 kHz units
  int32_t memory_clock;  // 10 kHz units
  int32_t voltage;
  int32_t activity_percent;
  int32_t current_performance_level;
  int32_t current_bus_speed;
  int32_t current_bus_lanes;
  int32_t maximum_bus_lanes;
  int32_t reserved;
};
static_assert(sizeof(CurrentActivity) == 40);

struct CurrentPower {
  int32_t power;  // 1/256 W
};
static_assert(sizeof(CurrentPower) == 4);

using AdlContext = void*;
using AdlAllocCallback = void* (*)(int);

using MainControlCreateFn = int (*)(AdlAllocCallback, int, AdlContext*);
using MainControlDestroyFn = int (*)(AdlContext);
using GraphicsVersionsGetFn = int (*)(AdlContext, DriverVersions*);
using NumberOfAdaptersGetFn = int (*)(AdlContext, int*);
using AdapterInfoGetFn = int (*)(AdlContext, AdapterInfo*, int);
using MemoryInfoGetFn = int (*)(AdlContext, int, MemoryInfo*);
using VideoBiosInfoGetFn = int (*)(AdlContext, int, BiosInfo*);
using OverdriveCapsFn = int (*)(AdlContext, int, int*, int*, int*);
using Od5TemperatureGetFn = int (*)(AdlContext, int, int, Temperature*);
using Od5FanSpeedGetFn = int (*)(AdlContext, int, int, FanSpeedValue*);
using Od5CurrentActivityGetFn = int (*)(AdlContext, int, CurrentActivity*);
using Od6CurrentPowerGetFn = int (*)(AdlContext, int, int, int*);
using QueryPmLogDataGetFn = int (*)(AdlContext, int, PerformanceLog*);
using Od8InitSettingX2GetFn = int (*)(AdlContext, int, int*, int*, int**);
using GpuVmPageSizeSetFn = int (*)(AdlContext, int, int);
using AsicFamilyTypeGetFn = int (*)(AdlContext, int, int*, int*);

// Entry points in the order they are resolved; the first missing one is the
// one reported.
inline constexpr std::array<const char*, 18> kAdlEntryPoints = {
    "ADL2_Main_Control_Create",           "ADL2_Main_Control_Destroy",
    "ADL2_Graphics_VersionsX2_Get",       "ADL2_Adapter_NumberOfAdapters_Get",
    "ADL2_Adapter_AdapterInfo_Get",       "ADL2_Adapter_MemoryInfo_Get",
    "ADL2_Adapter_VideoBiosInfo_Get",     "ADL2_Overdrive_Caps",
    "ADL2_Overdrive5_Temperature_Get",    "ADL2_Overdrive5_FanSpeed_Get",
    "ADL2_Overdrive5_FanSpeedInfo_Get",   "ADL2_Overdrive5_CurrentActivity_Get",
    "ADL2_Overdrive6_CurrentPower_Get",   "ADL2_New_QueryPMLogData_Get",
    "ADL2_Overdrive8_Init_SettingX2_Get", "ADL2_Overdrive8_Init_Setting_Get",
    "ADL2_GPUVMPageSize_Info_Set",        "ADL2_Adapter_ASICFamilyType_Get",
};

// The entry points of the loaded library, which stays loaded until the
// process ends. FanSpeedInfo_Get and Init_Setting_Get are never called, but a
// library without them is not one the probe was made for, so they are
// resolved all the same.
struct AdlApi {
  MainControlCreateFn main_control_create;
  MainControlDestroyFn main_control_destroy;
  GraphicsVersionsGetFn graphics_versions_get;
  NumberOfAdaptersGetFn number_of_adapters_get;
  AdapterInfoGetFn adapter_info_get;
  MemoryInfoGetFn memory_info_get;
  VideoBiosInfoGetFn video_bios_info_get;
  OverdriveCapsFn overdrive_caps;
  Od5TemperatureGetFn od5_temperature_get;
  Od5FanSpeedGetFn od5_fan_speed_get;
  void* od5_fan_speed_info_get;
  Od5CurrentActivityGetFn od5_current_activity_get;
  Od6CurrentPowerGetFn od6_current_power_get;
  QueryPmLogDataGetFn query_pm_log_data_get;
  Od8InitSettingX2GetFn od8_init_setting_x2_get;
  void* od8_init_setting_get;
  GpuVmPageSizeSetFn gpu_vm_page_size_set;
  AsicFamilyTypeGetFn asic_family_type_get;
};

// The library's file name on this OS.
#ifdef _WIN32
inline constexpr const char* kAdlLibraryName = "atiadlxx.dll";
#else
inline constexpr const char* kAdlLibraryName = "libatiadlxx.so";
#endif

// Loads the library and resolves every entry point. The error text is the
// whole failure text of the run.
tolvane::Result<AdlApi> loadAdl();

// Resolves one entry point by name.
tolvane::Result<void*> getAdlProc(const platform::DynamicLibrary& library, const char* name);

// The allocator the library uses for lists it hands back; such lists are
// released with std::free.
void* adlAlloc(int size);

inline constexpr int kAdlOk = 0;
inline constexpr int kAdlOkWarning = 1;

// Whether a status counts as success (plain or with a warning).
constexpr bool AdlSucceeded(int status) { return status == kAdlOk || status == kAdlOkWarning; }

std::string_view adlStatusName(int status);

// Releases the library context on every way out of the run.
class AdlContextGuard {
 public:
  AdlContextGuard(MainControlDestroyFn destroy, AdlContext context)
      : destroy_(destroy), context_(context) {}
  ~AdlContextGuard() { destroy_(context_); }
  AdlContextGuard(const AdlContextGuard&) = delete;
  AdlContextGuard& operator=(const AdlContextGuard&) = delete;

 private:
  MainControlDestroyFn destroy_;
  AdlContext context_;
};

}  // namespace cardprobe
