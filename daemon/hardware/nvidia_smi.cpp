#include "daemon/hardware/nvidia_smi.h"

#include <fmt/core.h>

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <pugixml.hpp>

#include "platform/process.h"
#include "platform/vendor_tools.h"

namespace hardware {
namespace {

// The text of the element at `path` under `node`; none when an element on
// the way is missing.
std::optional<std::string_view> Text(pugi::xml_node node, std::initializer_list<const char*> path) {
  for (const char* name : path) {
    node = node.child(name);
    if (!node) return std::nullopt;
  }
  return std::string_view(node.child_value());
}

// A value the report gives: none for a missing element, an empty text or
// "N/A".
std::optional<std::string_view> Given(std::optional<std::string_view> text) {
  if (!text || text->empty() || *text == "N/A") return std::nullopt;
  return text;
}

std::optional<std::string> GivenText(pugi::xml_node gpu, std::initializer_list<const char*> path) {
  if (auto text = Given(Text(gpu, path))) return std::string(*text);
  return std::nullopt;
}

// Drops from the end every character that occurs in `unit` (" MiB" drops
// blanks, M, i and B).
std::string_view TrimUnit(std::string_view text, std::string_view unit) {
  size_t end = text.find_last_not_of(unit);
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

std::optional<int64_t> Integer(std::optional<std::string_view> text, std::string_view unit) {
  if (!text) return std::nullopt;
  std::string_view digits = TrimUnit(*text, unit);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

// Watts rounded half away from zero: 115.50 W gives 116, 115.49 W 115.
std::optional<int64_t> Watts(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view digits = TrimUnit(*text, " W");
  if (digits.starts_with('+')) digits.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      !std::isfinite(value) || std::fabs(value) > 9e18) {
    return std::nullopt;
  }
  return static_cast<int64_t>(std::round(value));
}

// The power: the first of the power elements that holds a number, looked
// for as power_draw, then average_power_draw (the only forms drivers since
// 570 print), then instant_power_draw, each under power_readings (older
// drivers) before gpu_power_readings. An element that holds "N/A" or no
// number is passed over: some drivers print "N/A" as the average of a card
// whose instant reading they do give.
std::optional<int64_t> PowerDraw(pugi::xml_node gpu) {
  for (const char* reading : {"power_draw", "average_power_draw", "instant_power_draw"}) {
    for (const char* section : {"power_readings", "gpu_power_readings"}) {
      if (auto watts = Watts(Given(Text(gpu, {section, reading})))) return watts;
    }
  }
  return std::nullopt;
}

}  // namespace

tolvane::Result<std::vector<NvidiaSMIDevice>> ParseNvidiaSMIXML(std::string_view report) {
  pugi::xml_document document;
  // pugixml reads no external entity and no document type definition; the
  // default parse skips the DOCTYPE line altogether.
  pugi::xml_parse_result parsed = document.load_buffer(report.data(), report.size());
  if (!parsed) {
    return tolvane::Fail(
        fmt::format("XML syntax error at offset {}: {}", parsed.offset, parsed.description()));
  }
  pugi::xml_node root = document.document_element();
  if (std::string_view(root.name()) != "nvidia_smi_log") {
    return tolvane::Fail(
        fmt::format("expected element type <nvidia_smi_log> but have <{}>", root.name()));
  }

  std::vector<NvidiaSMIDevice> devices;
  for (pugi::xml_node gpu : root.children("gpu")) {
    NvidiaSMIDevice device;
    device.PCIAddress = std::string(Text(gpu, {"pci", "pci_bus_id"}).value_or(""));
    device.ProductName = std::string(Text(gpu, {"product_name"}).value_or(""));
    device.Architecture = GivenText(gpu, {"product_architecture"});
    device.FBMemoryTotal = Integer(Given(Text(gpu, {"fb_memory_usage", "total"})), " MiB");
    device.UUID = GivenText(gpu, {"uuid"});
    device.FanSpeed = Integer(Given(Text(gpu, {"fan_speed"})), " %");
    device.GPUTemperature = Integer(Given(Text(gpu, {"temperature", "gpu_temp"})), " C");
    device.MemoryTemperature = Integer(Given(Text(gpu, {"temperature", "memory_temp"})), " C");
    device.PowerDraw = PowerDraw(gpu);
    device.SMClock = Integer(Given(Text(gpu, {"clocks", "sm_clock"})), " MHz");
    device.MemoryClock = Integer(Given(Text(gpu, {"clocks", "mem_clock"})), " MHz");
    devices.push_back(std::move(device));
  }
  return devices;
}

tolvane::Result<std::vector<NvidiaSMIDevice>> NvidiaSMIGraphicsCards(
    std::chrono::milliseconds timeout) {
  // Only the search path's folders count: a program of that name in the
  // working folder is never run. Older Windows drivers keep the tool in a
  // folder of their own, off the search path.
  auto program = platform::LookPath("nvidia-smi");
  if (!program) {
    auto folder = platform::NvidiaToolFolder();
    auto there = folder ? platform::LookPath("nvidia-smi", *folder) : program;
    if (!there) return std::unexpected(program.error());
    program = std::move(there);
  }
  platform::StartOptions options;
  options.program = *program;
  options.args = {"-q", "-x"};
  options.error = platform::OutputTarget::Discard();
  auto report = platform::RunForOutput(options, {.timeout = timeout});
  if (!report) return std::unexpected(report.error());
  return ParseNvidiaSMIXML(*report);
}

}  // namespace hardware
