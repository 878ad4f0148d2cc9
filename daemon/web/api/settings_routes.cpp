// The routes that change what the daemon mines: the pause, the per-device
// configuration at its three levels and the benchmark reset.
#include <array>
#include <optional>
#include <string_view>

#include "common/text.h"
#include "daemon/app/app.h"
#include "daemon/catalogue/seed.h"
#include "daemon/hardware/readings.h"
#include "daemon/miners/catalogue.h"
#include "daemon/mining/benchmark.h"
#include "daemon/mining/configuration.h"
#include "daemon/store/core/errors.h"
#include "daemon/web/api/body.h"
#include "daemon/web/api/handlers.h"
#include "daemon/web/api/reply.h"

namespace web::api {
namespace {

using Json = nlohmann::ordered_json;
using tolvane::Result;

// The decimal integer in the path segment `name`.
Result<int64_t> PathID(const Request& request, std::string_view name) {
  return tolvane::ParseInt(request.PathValue(name), 10);
}

// The ids of the path segments `names`, in order; the first one that does
// not read fails.
template <size_t N>
Result<std::array<int64_t, N>> PathIDs(const Request& request,
                                       const std::array<std::string_view, N>& names) {
  std::array<int64_t, N> ids{};
  for (size_t i = 0; i < N; ++i) {
    auto id = PathID(request, names[i]);
    if (!id) return tolvane::Fail(id.error());
    ids[i] = *id;
  }
  return ids;
}

// The device and the combination that a change names must exist before
// anything is stored. A missing device has no error of its own from the
// lookup: it answers like a missing combination.
tolvane::Status RequireDeviceAndCombination(const app::App& app, int64_t device_id,
                                            int64_t combination_id) {
  auto device = hardware::DeviceByID(app.client, device_id);
  if (!device) return tolvane::Fail(device.error());
  if (!*device) return tolvane::Fail(store::NewNotFoundError(store::device::Label));
  auto combination = catalogue::AlgorithmCombinationByID(app.client, combination_id);
  if (!combination) return tolvane::Fail(combination.error());
  return {};
}

Json Flag(const std::optional<bool>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

Response HandleGetPause(app::App& app, const Request&) {
  return JsonReply(Json{{"pause", app.pause.load()}}, Typed::kJson);
}

Response HandlePutPause(app::App& app, const Request& request) {
  // A body without the flag (a misspelt key, null) says nothing about the
  // pause; taken as false it would resume mining that the user paused.
  std::optional<bool> pause;
  if (auto s = DecodeBody(request.body, "RequestPause", {Field("pause", pause)}); !s) {
    return BadRequestReply(s.error());
  }
  if (!pause) return BadRequestReply(tolvane::Error("missing \"pause\": true or false"));
  app.pause.store(*pause);
  return EmptyReply(Typed::kUntyped);
}

Response HandlePatchDevicesConfiguration(app::App& app, const Request& request) {
  auto id = PathID(request, "id");
  if (!id) return BadRequestReply(id.error());
  bool disabled = false;
  if (auto s = DecodeBody(request.body, "DeviceConfigurationRepresentation",
                          {Field("disabled", disabled)});
      !s) {
    return BadRequestReply(s.error());
  }
  // A missing key sets false: the device level always carries its flag.
  store::DeviceConfiguration input;
  input.DeviceID = *id;
  input.Disabled = disabled;
  auto saved = mining::DeviceConfigurationUpdateOrCreate(app.client, input);
  if (!saved) return FailureReply(saved.error());
  return JsonReply(Json{{"disabled", (*saved)->Disabled.value_or(false)}}, Typed::kUntyped);
}

Response HandlePatchDevicesAlgorithmCombinationsConfiguration(app::App& app,
                                                              const Request& request) {
  auto ids = PathIDs<2>(request, {"deviceID", "algorithmCombinationID"});
  if (!ids) return BadRequestReply(ids.error());
  const auto [device_id, combination_id] = *ids;
  mining::DeviceAlgorithmCombinationConfigurationRepresentation input;
  if (auto s = DecodeBody(
          request.body, "DeviceAlgorithmCombinationConfigurationRepresentation",
          {Field("disabled", input.Disabled), Field("memory_clock_locked", input.MemoryClockLocked),
           Field("core_clock_locked", input.CoreClockLocked),
           Field("memory_clock_vf_offset", input.MemoryClockVFOffset),
           Field("core_clock_vf_offset", input.CoreClockVFOffset),
           Field("power_limit", input.PowerLimit), Field("fan_speed", input.FanSpeed)});
      !s) {
    return BadRequestReply(s.error());
  }
  // The values go to the miners' command lines as they are.
  if (auto s = mining::CheckTuning(input); !s) return BadRequestReply(s.error());
  if (auto s = RequireDeviceAndCombination(app, device_id, combination_id); !s) {
    return FailureReply(s.error());
  }
  auto saved = mining::DeviceAlgorithmCombinationConfigurationUpdateOrCreate(app.client, device_id,
                                                                             combination_id, input);
  if (!saved) return FailureReply(saved.error());
  return EmptyReply(Typed::kUntyped);
}

Response HandlePatchDevicesAlgorithmCombinationsMinersConfiguration(app::App& app,
                                                                    const Request& request) {
  auto ids = PathIDs<3>(request, {"deviceID", "algorithmCombinationID", "minerID"});
  if (!ids) return BadRequestReply(ids.error());
  const auto [device_id, combination_id, miner_id] = *ids;
  std::optional<bool> disabled;
  if (auto s = DecodeBody(request.body, "MinerConfigurationRepresentation",
                          {Field("disabled", disabled)});
      !s) {
    return BadRequestReply(s.error());
  }
  if (auto s = RequireDeviceAndCombination(app, device_id, combination_id); !s) {
    return FailureReply(s.error());
  }
  auto miner = miners::MinerByID(app.client, miner_id);
  if (!miner) return FailureReply(miner.error());
  store::DeviceAlgorithmCombinationMinerConfiguration input;
  input.DeviceID = device_id;
  input.AlgorithmCombinationID = combination_id;
  input.MinerID = miner_id;
  input.Disabled = disabled;
  auto saved =
      mining::DeviceAlgorithmCombinationMinerConfigurationUpdateOrCreate(app.client, input);
  if (!saved) return FailureReply(saved.error());
  return JsonReply(Json{{"disabled", Flag((*saved)->Disabled)}}, Typed::kUntyped);
}

Response HandlePostBenchmarkReset(app::App& app, const Request&) {
  // The page sends no body here.
  if (auto reset = mining::CreateBenchmarkReset(app.client); !reset) {
    return FailureReply(reset.error());
  }
  return EmptyReply(Typed::kUntyped);
}

}  // namespace web::api
