#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

// libpci's header declares C functions without saying so.
extern "C" {
#include <pci/pci.h>
}

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/display_devices.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using tolvane::Result;

// libpci reports a failure it deems fatal (a damaged name database, for
// one) through an error handler that must not return; its default ends the
// process. Ours jumps back to the lookup, which then gives no name.
thread_local std::jmp_buf* g_lookup_failed = nullptr;
[[noreturn]] void OnPciError(char*, ...) { std::longjmp(*g_lookup_failed, 1); }
void IgnorePciMessage(char*, ...) {}

// Names from the PCI name database, parsed on first use and kept, one per
// database file. libpci is not thread-safe: every lookup holds the lock.
class PciNames {
 public:
  static std::optional<std::string> Lookup(const std::string& ids_file, unsigned vendor,
                                           unsigned device) {
    static std::mutex mutex;
    // Never destroyed: a lookup may still run while static objects go.
    static auto* databases = new std::map<std::string, PciNames>();
    std::lock_guard lock(mutex);
    return databases->try_emplace(ids_file, ids_file).first->second.Name(vendor, device);
  }

  explicit PciNames(const std::string& ids_file) : ids_file_(ids_file), access_(pci_alloc()) {
    if (access_ == nullptr) return;
    access_->error = OnPciError;
    access_->warning = IgnorePciMessage;
    access_->debug = IgnorePciMessage;
    if (!ids_file_.empty()) {
      // A database of the caller's choosing stands alone: the system's
      // hardware database is not asked beside it.
      pci_set_name_list_path(access_, ids_file_.data(), 0);
      flags_ |= PCI_LOOKUP_NO_HWDB;
    }
  }
  PciNames(const PciNames&) = delete;
  PciNames& operator=(const PciNames&) = delete;

 private:
  // "<vendor name> <device name>", as lspci writes them; none when the
  // database does not know both.
  std::optional<std::string> Name(unsigned vendor, unsigned device) {
    if (access_ == nullptr) return std::nullopt;
    char vendor_buffer[256];
    char device_buffer[256];
    const char* vendor_name = nullptr;
    const char* device_name = nullptr;
    std::jmp_buf failed;
    // Only C calls run between here and a jump back, so nothing is skipped
    // that would need cleaning up; the access is given up afterwards.
    if (setjmp(failed) != 0) {
      access_ = nullptr;
      return std::nullopt;
    }
    g_lookup_failed = &failed;
    const int flags = PCI_LOOKUP_NO_NUMBERS | flags_;
    vendor_name = pci_lookup_name(access_, vendor_buffer, sizeof vendor_buffer,
                                  PCI_LOOKUP_VENDOR | flags, vendor);
    device_name = pci_lookup_name(access_, device_buffer, sizeof device_buffer,
                                  PCI_LOOKUP_DEVICE | flags, vendor, device);
    g_lookup_failed = nullptr;
    if (vendor_name == nullptr || device_name == nullptr) return std::nullopt;
    return std::string(vendor_name) + " " + device_name;
  }

  std::string ids_file_;
  pci_access* access_;
  int flags_ = 0;
};

Result<std::string> ReadText(const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return tolvane::Fail(OsError("open " + file.string(), errno));
  std::string text;
  char buffer[512];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tolvane::Fail(OsError("read " + file.string(), errno));
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Hexadecimal digits, all of them, without a prefix.
std::optional<unsigned> ParseHex(std::string_view digits) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

// A number as sysfs writes it: "0x030000".
Result<unsigned> ReadHex(const fs::path& file) {
  auto text = ReadText(file);
  if (!text) return std::unexpected(text.error());
  std::string_view digits = *text;
  if (digits.starts_with("0x")) digits.remove_prefix(2);
  std::optional<unsigned> value = ParseHex(digits);
  if (!value) {
    return tolvane::Fail(fmt::format("{}: not a hexadecimal number: {}", file.string(), *text));
  }
  return *value;
}

std::string_view TrimBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r";
  size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The lines of `text`, without their line ends.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The model NVIDIA's kernel driver gives the card in `slot`, from the
// "Model:" line of its information file; none where the driver publishes
// nothing for the card.
std::optional<std::string> NvidiaDriverName(const fs::path& system_root, const std::string& slot) {
  auto text = ReadText(system_root / "proc/driver/nvidia/gpus" / slot / "information");
  if (!text) return std::nullopt;
  for (std::string_view line : Lines(*text)) {
    if (!line.starts_with("Model:")) continue;
    std::string_view model = TrimBlanks(line.substr(6));
    if (!model.empty()) return std::string(model);
  }
  return std::nullopt;
}

// libdrm's AMD GPU id table: after comments ("#") and a version line,
// one card a line as "<device id>,\t<revision>,\t<marketing name>", both
// ids in hexadecimal; a "#" ends the name. Read at most once per
// enumeration, and only when an AMD card is present.
class AmdMarketingNames {
 public:
  explicit AmdMarketingNames(fs::path file) : file_(std::move(file)) {}

  std::optional<std::string> Name(unsigned device, unsigned revision) {
    if (!names_) Load();
    auto it = names_->find({device, revision});
    if (it == names_->end()) return std::nullopt;
    return it->second;
  }

 private:
  void Load() {
    names_.emplace();
    auto text = ReadText(file_);
    if (!text) return;
    for (std::string_view line : Lines(*text)) {
      if (line.empty() || line.starts_with('#')) continue;
      size_t first = line.find(',');
      size_t second = first == std::string_view::npos ? first : line.find(',', first + 1);
      if (second == std::string_view::npos) continue;  // the version line
      auto device = ParseHex(TrimBlanks(line.substr(0, first)));
      auto revision = ParseHex(TrimBlanks(line.substr(first + 1, second - first - 1)));
      std::string_view name = line.substr(second + 1);
      name = TrimBlanks(name.substr(0, name.find('#')));
      if (!device || !revision || name.empty()) continue;
      // The first line of a pair stands, as libdrm's own lookup does.
      names_->try_emplace({*device, *revision}, name);
    }
  }

  fs::path file_;
  std::optional<std::map<std::pair<unsigned, unsigned>, std::string>> names_;
};

constexpr unsigned kPciVendorAmd = 0x1002;
constexpr unsigned kPciVendorNvidia = 0x10de;

struct Slot {
  unsigned bus = 0;
  unsigned device = 0;
  unsigned function = 0;
};

// "<domain>:<bus>:<device>.<function>", all hexadecimal.
std::optional<Slot> ParseSlot(const std::string& name) {
  unsigned domain = 0;
  Slot slot;
  char tail = 0;
  if (std::sscanf(name.c_str(), "%x:%x:%x.%x%c", &domain, &slot.bus, &slot.device, &slot.function,
                  &tail) != 4) {
    return std::nullopt;
  }
  return slot;
}

}  // namespace

Result<std::vector<DisplayDevice>> EnumerateDisplayDevices(const DisplayEnumeration& options) {
  const fs::path root = options.pci_devices_root;
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return tolvane::Fail(OsError("open " + root.string(), ec.value()));
  // The kernel lists devices in bus order; a directory read promises none.
  std::sort(names.begin(), names.end());

  const fs::path system_root = options.system_root;
  AmdMarketingNames amd_names(system_root / "usr/share/libdrm/amdgpu.ids");
  std::vector<DisplayDevice> devices;
  for (const std::string& name : names) {
    std::optional<Slot> slot = ParseSlot(name);
    if (!slot) continue;
    const fs::path folder = root / name;
    auto class_code = ReadHex(folder / "class");
    if (!class_code) return std::unexpected(class_code.error());
    if ((*class_code >> 16) != 0x03) continue;

    unsigned values[5] = {};
    const char* files[5] = {"vendor", "device", "subsystem_vendor", "subsystem_device", "revision"};
    for (int i = 0; i < 5; ++i) {
      auto value = ReadHex(folder / files[i]);
      if (!value) return std::unexpected(value.error());
      values[i] = *value;
    }
    const auto [vendor, device, subsystem_vendor, subsystem, revision] = values;

    DisplayDevice out;
    out.bus = slot->bus;
    out.address = slot->device << 16 | slot->function;
    // The ids the Windows enumeration gives for the same card, in its
    // order, so that one parser reads both.
    const std::string base = fmt::format("PCI\\VEN_{:04X}&DEV_{:04X}", vendor, device);
    const std::string subsys = fmt::format("&SUBSYS_{:04X}{:04X}", subsystem, subsystem_vendor);
    out.hardware_ids = {
        base + subsys + fmt::format("&REV_{:02X}", revision),
        base + subsys,
        base + fmt::format("&CC_{:06X}", *class_code),
        base + fmt::format("&CC_{:04X}", *class_code >> 8),
    };
    // The driver's name first: the PCI name database changes with system
    // updates, and a device's name is part of what makes it the same
    // device from one start to the next.
    std::optional<std::string> driver_name;
    if (vendor == kPciVendorNvidia) driver_name = NvidiaDriverName(system_root, name);
    if (vendor == kPciVendorAmd) driver_name = amd_names.Name(device, revision);
    if (driver_name) {
      out.name = std::move(*driver_name);
    } else if (auto known = PciNames::Lookup(options.pci_ids_file, vendor, device)) {
      out.name = std::move(*known);
    } else if (auto label = ReadText(folder / "label"); label && !label->empty()) {
      out.name = std::move(*label);
    } else {
      out.name = fmt::format("PCI device {:04x}:{:04x}", vendor, device);
    }
    devices.push_back(std::move(out));
  }
  return devices;
}

}  // namespace platform
