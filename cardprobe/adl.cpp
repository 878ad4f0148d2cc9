/*
 * Loads the display library and turns its exported names into a table of typed function pointers
 * for the probe to call. loadAdl opens the library, has getAdlProc look up the names in list
 * order, and returns the first failure without trying later names. Around the table sit the
 * helpers its callers need: the allocator handed to the library, bounded reading of its text
 * fields, and names for its status codes.
 */
#include "cardprobe/adl.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace cardprobe {
namespace {

// Where an entry point sits in the resolution order; a name that is not in
// the list stops the build.
consteval std::size_t Position(std::string_view name) {
  // Runs only at compile time and compares text, not pointers: "ADL2_Adapter_MemoryInfo_Get" gives
  // 5, the sixth name in the list.
  for (std::size_t i = 0; i < kAdlEntryPoints.size(); ++i) {
    if (kAdlEntryPoints[i] == name) return i;
  }
  throw "not an entry point of the display library";
}

template <class Fn>
Fn As(void* address) {
  // Nothing checks that Fn matches the real function, so a wrong alias compiles and fails only
  // when called.
  return reinterpret_cast<Fn>(address);
}

}  // namespace

std::string_view TextOf(const AdlText& field) {
  // A field filled to the last byte gives a view of 256 characters, and one that starts with a
  // zero byte an empty view. The view points into the field, so the record must outlive it.
  return std::string_view(field, strnlen(field, kAdlTextSize));
}

tolvane::Result<void*> getAdlProc(const platform::DynamicLibrary& library, const char* name) {
  auto address = library.Symbol(name);
  if (!address) return tolvane::Fail("ADL API missing: " + address.error().Message());
  return *address;
}

tolvane::Result<AdlApi> loadAdl() {
  auto library = platform::DynamicLibrary::Open(kAdlLibraryName);
  if (!library) return tolvane::Fail("Failed to load ADL: " + library.error().Message());

  // Runs parallel to kAdlEntryPoints: procs[i] is the address of name i, which lets Position serve
  // as its index.
  std::array<void*, kAdlEntryPoints.size()> procs{};
  for (std::size_t i = 0; i < kAdlEntryPoints.size(); ++i) {
    auto address = getAdlProc(*library, kAdlEntryPoints[i]);
    if (!address) return std::unexpected(address.error());
    procs[i] = *address;
  }

  // The table holds bare addresses and outlives the local library object, so the library has to
  // stay loaded after this function returns. This is asked for only once every name has resolved.
  library->KeepLoaded();

  // Each member finds its address by name, so reordering kAdlEntryPoints cannot pair a member with
  // the wrong function.
  auto at = [&procs](std::size_t i) { return procs[i]; };
  return AdlApi{
      .main_control_create = As<MainControlCreateFn>(at(Position("ADL2_Main_Control_Create"))),
      .main_control_destroy = As<MainControlDestroyFn>(at(Position("ADL2_Main_Control_Destroy"))),
      .graphics_versions_get =
          As<GraphicsVersionsGetFn>(at(Position("ADL2_Graphics_VersionsX2_Get"))),
      .number_of_adapters_get =
          As<NumberOfAdaptersGetFn>(at(Position("ADL2_Adapter_NumberOfAdapters_Get"))),
      .adapter_info_get = As<AdapterInfoGetFn>(at(Position("ADL2_Adapter_AdapterInfo_Get"))),
      .memory_info_get = As<MemoryInfoGetFn>(at(Position("ADL2_Adapter_MemoryInfo_Get"))),
      .video_bios_info_get = As<VideoBiosInfoGetFn>(at(Position("ADL2_Adapter_VideoBiosInfo_Get"))),
      .overdrive_caps = As<OverdriveCapsFn>(at(Position("ADL2_Overdrive_Caps"))),
      .od5_temperature_get =
          As<Od5TemperatureGetFn>(at(Position("ADL2_Overdrive5_Temperature_Get"))),
      .od5_fan_speed_get = As<Od5FanSpeedGetFn>(at(Position("ADL2_Overdrive5_FanSpeed_Get"))),
      .od5_fan_speed_info_get = at(Position("ADL2_Overdrive5_FanSpeedInfo_Get")),
      .od5_current_activity_get =
          As<Od5CurrentActivityGetFn>(at(Position("ADL2_Overdrive5_CurrentActivity_Get"))),
      .od6_current_power_get =
          As<Od6CurrentPowerGetFn>(at(Position("ADL2_Overdrive6_CurrentPower_Get"))),
      .query_pm_log_data_get = As<QueryPmLogDataGetFn>(at(Position("ADL2_New_QueryPMLogData_Get"))),
      .od8_init_setting_x2_get =
          As<Od8InitSettingX2GetFn>(at(Position("ADL2_Overdrive8_Init_SettingX2_Get"))),
      .od8_init_setting_get = at(Position("ADL2_Overdrive8_Init_Setting_Get")),
      .gpu_vm_page_size_set = As<GpuVmPageSizeSetFn>(at(Position("ADL2_GPUVMPageSize_Info_Set"))),
      .asic_family_type_get =
          As<AsicFamilyTypeGetFn>(at(Position("ADL2_Adapter_ASICFamilyType_Get"))),
  };
}

void* adlAlloc(int size) {
  // Cast to size_t, a negative size would become a huge request: -1 would ask for SIZE_MAX bytes.
  if (size < 0) return nullptr;
  // malloc(0) may answer null, which the library would take for a failure.
  return std::malloc(size == 0 ? 1 : static_cast<std::size_t>(size));
}

// The views refer to string literals and so stay valid for the whole run. A status outside the
// list, such as 5 or -13, gets the default name.
std::string_view adlStatusName(int status) {
  switch (status) {
    case 0:
      return "ADL_OK";
    case 1:
      return "ADL_OK_WARNING";
    case 2:
      return "ADL_OK_MODE_CHANGE";
    case 3:
      return "ADL_OK_RESTART";
    case 4:
      return "ADL_OK_WAIT";
    case -1:
      return "ADL_ERR";
    case -2:
      return "ADL_ERR_NOT_INIT";
    case -3:
      return "ADL_ERR_INVALID_PARAM";
    case -4:
      return "ADL_ERR_INVALID_PARAM_SIZE";
    case -5:
      return "ADL_ERR_INVALID_ADL_IDX";
    case -6:
      return "ADL_ERR_INVALID_CONTROLLER_IDX";
    case -7:
      return "ADL_ERR_INVALID_DIPLAY_IDX";
    case -8:
      return "ADL_ERR_NOT_SUPPORTED";
    case -9:
      return "ADL_ERR_NULL_POINTER";
    case -10:
      return "ADL_ERR_DISABLED_ADAPTER";
    case -11:
      return "ADL_ERR_INVALID_CALLBACK";
    case -12:
      return "ADL_ERR_RESOURCE_CONFLICT";
    case -20:
      return "ADL_ERR_SET_INCOMPLETE";
    case -21:
      return "ADL_ERR_NO_XDISPLAY";
    default:
      return "ADL_UNKNOWN_ERROR";
  }
}

}  // namespace cardprobe
