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

// A number as sysfs writes it: "0x030000".
Result<unsigned> ReadHex(const fs::path& file) {
  auto text = ReadText(file);
  if (!text) return std::unexpected(text.error());
  std::string_view digits = *text;
  if (digits.starts_with("0x")) digits.remove_prefix(2);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return tolvane::Fail(fmt::format("{}: not a hexadecimal number: {}", file.string(), *text));
  }
  return value;
}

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
    if (auto known = PciNames::Lookup(options.pci_ids_file, vendor, device)) {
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
