// The Windows form of the fake PCI devices: each device is planted in the
// registry where the system's device installation functions list it,
// HKLM\SYSTEM\CurrentControlSet\Enum\PCI\<device id>\<instance>, with its
// class and the four device properties the display enumeration reads
// (bus number, address, hardware ids, name) under the instance's
// Properties key, as the system keeps them. Under Wine that is where
// SetupDiGetDevicePropertyW reads them; Wine does not derive them from
// the device's other values the way Windows does.
//
// The prefix's registry is shared by every program of the test run, so the
// tests that plant devices hold one resource lock; devices left behind by
// a run that crashed are removed by the next tree.
#include <windows.h>

#include <fmt/core.h>
#include <fmt/xchar.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "tests/fakes/pci/fake_pci_ids.h"
#include "tests/fakes/pci/fake_pci_tree.h"
#include "tests/fakes/temp_folder.h"

namespace fakes {
namespace {

namespace fs = std::filesystem;

constexpr wchar_t kPciEnum[] = L"SYSTEM\\CurrentControlSet\\Enum\\PCI";
// The instances this fake plants; nothing of the system's own is named so.
constexpr wchar_t kInstancePrefix[] = L"TolvaneFake_";
// The device id of the display adapter Wine lists of its own.
constexpr wchar_t kWineAdapter[] = L"VEN_0000&DEV_0000&";
constexpr wchar_t kDisplayClass[] = L"{4D36E968-E325-11CE-BFC1-08002BE10318}";
constexpr wchar_t kMediaClass[] = L"{4D36E96C-E325-11CE-BFC1-08002BE10318}";
constexpr wchar_t kDeviceProperties[] = L"{A45C254E-DF1C-4EFD-8020-67D146A850E0}";
constexpr wchar_t kNameProperties[] = L"{B725F130-47EF-101A-A5F1-02608C9EEBAC}";
constexpr DWORD kBusNumber = 23;
constexpr DWORD kAddress = 30;
constexpr DWORD kHardwareIds = 3;
constexpr DWORD kName = 10;
// The registry type of a stored device property: its property type in the
// low 16 bits.
constexpr DWORD kPropertyValue = 0xFFFF0000;
constexpr DWORD kUint32 = 7;
constexpr DWORD kString = 18;
constexpr DWORD kStringList = 0x2012;

std::wstring Wide(const std::string& text) {
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(size, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

void Check(LSTATUS status, const std::string& what) {
  if (status != ERROR_SUCCESS) {
    throw std::runtime_error(fmt::format("fake PCI devices: {} failed: {}", what, status));
  }
}

class Key {
 public:
  Key(HKEY parent, const std::wstring& path) {
    Check(RegCreateKeyExW(parent, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                          nullptr),
          "creating a registry key");
  }
  ~Key() { RegCloseKey(key_); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY Get() const { return key_; }

  void Set(const wchar_t* name, DWORD type, const void* data, size_t size) const {
    Check(RegSetValueExW(key_, name, 0, type, static_cast<const BYTE*>(data),
                         static_cast<DWORD>(size)),
          "setting a registry value");
  }
  void SetText(const wchar_t* name, const std::wstring& text) const {
    Set(name, REG_SZ, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  }

 private:
  HKEY key_ = nullptr;
};

// Each text followed by a NUL, and one more NUL at the end.
std::wstring TextList(const std::vector<std::string>& texts) {
  std::wstring list;
  for (const std::string& text : texts) list += Wide(text) + L'\0';
  return list + L'\0';
}

void SetProperty(const Key& device, const wchar_t* set, DWORD id, DWORD type, const void* data,
                 size_t size) {
  Key property(device.Get(), fmt::format(L"Properties\\{}\\{:04X}", set, id));
  property.Set(nullptr, kPropertyValue | type, data, size);
}

std::vector<std::wstring> SubKeys(HKEY key) {
  std::vector<std::wstring> names;
  wchar_t name[256];
  for (DWORD i = 0;; ++i) {
    DWORD size = static_cast<DWORD>(std::size(name));
    if (RegEnumKeyExW(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      return names;
    }
    names.emplace_back(name, size);
  }
}

std::optional<std::wstring> ReadValue(HKEY key, const wchar_t* name, DWORD want) {
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != want) {
    return std::nullopt;
  }
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

// Calls `fn` with the Enum\PCI key, the name and the open key of every
// device id below it.
template <class Fn>
void ForEachDeviceKey(Fn fn) {
  HKEY pci = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPciEnum, 0, KEY_ALL_ACCESS, &pci) != ERROR_SUCCESS) return;
  for (const std::wstring& device : SubKeys(pci)) {
    HKEY device_key = nullptr;
    if (RegOpenKeyExW(pci, device.c_str(), 0, KEY_ALL_ACCESS, &device_key) != ERROR_SUCCESS) {
      continue;
    }
    fn(pci, device, device_key);
    RegCloseKey(device_key);
  }
  RegCloseKey(pci);
}

// Every planted instance (of this tree or of one that never got to remove
// its own), and every device key that is left empty.
void RemovePlanted() {
  ForEachDeviceKey([](HKEY pci, const std::wstring& device, HKEY device_key) {
    bool removed = false;
    for (const std::wstring& instance : SubKeys(device_key)) {
      // Deletes the instance's key with everything below it.
      if (instance.starts_with(kInstancePrefix) &&
          RegDeleteTreeW(device_key, instance.c_str()) == ERROR_SUCCESS) {
        removed = true;
      }
    }
    if (removed && SubKeys(device_key).empty()) RegDeleteKeyW(pci, device.c_str());
  });
}

// Wine lists a display adapter of its own ("Wine Adapter", vendor 0000)
// with its hardware ids and description as values only. Windows gives
// every PCI device the four properties; the adapter gets them here from
// those values, at bus 0, address 0, so that the prefix looks like a
// machine with an onboard display device of an unknown vendor.
void CompleteSystemDisplayDevices() {
  ForEachDeviceKey([](HKEY, const std::wstring& device, HKEY device_key) {
    // Wine's adapter only: a real system's device keys are the system's.
    if (!device.starts_with(kWineAdapter)) return;
    for (const std::wstring& instance : SubKeys(device_key)) {
      if (instance.starts_with(kInstancePrefix)) continue;
      Key key(device_key, instance);
      auto cls = ReadValue(key.Get(), L"ClassGUID", REG_SZ);
      if (!cls || _wcsicmp(cls->c_str(), kDisplayClass) != 0) continue;
      auto ids = ReadValue(key.Get(), L"HardwareID", REG_MULTI_SZ);
      auto name = ReadValue(key.Get(), L"DeviceDesc", REG_SZ);
      const DWORD zero = 0;
      SetProperty(key, kDeviceProperties, kBusNumber, kUint32, &zero, sizeof zero);
      SetProperty(key, kDeviceProperties, kAddress, kUint32, &zero, sizeof zero);
      std::wstring id_list = ids.value_or(std::wstring(2, L'\0'));
      SetProperty(key, kDeviceProperties, kHardwareIds, kStringList, id_list.data(),
                  id_list.size() * sizeof(wchar_t));
      std::wstring text = name.value_or(std::wstring(1, L'\0'));
      SetProperty(key, kNameProperties, kName, kString, text.data(), text.size() * sizeof(wchar_t));
    }
  });
}

struct Slot {
  unsigned bus = 0;
  unsigned device = 0;
  unsigned function = 0;
};

Slot ParseSlot(const std::string& text) {
  unsigned domain = 0;
  Slot slot;
  if (std::sscanf(text.c_str(), "%x:%x:%x.%x", &domain, &slot.bus, &slot.device, &slot.function) !=
      4) {
    throw std::runtime_error("fake PCI devices: not a slot: " + text);
  }
  return slot;
}

// The hardware ids Windows gives a PCI device, the most specific first.
std::vector<std::string> HardwareIds(const FakePciDevice& d) {
  const std::string base = fmt::format("PCI\\VEN_{:04X}&DEV_{:04X}", d.vendor, d.device);
  const std::string subsys =
      fmt::format("&SUBSYS_{:04X}{:04X}", d.subsystem_device, d.subsystem_vendor);
  return {
      base + subsys + fmt::format("&REV_{:02X}", d.revision),
      base + subsys,
      base + fmt::format("&CC_{:06X}", d.class_code),
      base + fmt::format("&CC_{:04X}", d.class_code >> 8),
  };
}

}  // namespace

FakePciTree::FakePciTree() : folder_(MakeTempFolder("fake-pci-")) {
  RemovePlanted();
  CompleteSystemDisplayDevices();
  fs::create_directories(fs::path(folder_) / "devices");
  fs::create_directories(SystemRoot());
  std::ofstream(IdsFile()) << FakePciIds();
}

FakePciTree::~FakePciTree() {
  RemovePlanted();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

std::wstring FakePciTree::InstanceKey(const FakePciDevice& d) {
  Slot slot = ParseSlot(d.slot);
  return fmt::format(L"{}\\{}\\{}{:02x}_{:02x}_{:x}", kPciEnum, Wide(HardwareIds(d)[0].substr(4)),
                     kInstancePrefix, slot.bus, slot.device, slot.function);
}

void FakePciTree::Add(const FakePciDevice& d, const std::optional<std::string>& driver_name) {
  const Slot slot = ParseSlot(d.slot);
  const std::vector<std::string> ids = HardwareIds(d);
  // The name the driver's installation gives; for cards without one the
  // name the Linux enumeration finds, so that one set of cases reads the
  // same cards both ways.
  std::string name = fmt::format("PCI device {:04x}:{:04x}", d.vendor, d.device);
  if (driver_name) {
    name = *driver_name;
  } else if (auto known = FakePciIdsName(d.vendor, d.device)) {
    name = *known;
  } else if (d.label) {
    name = *d.label;
  }

  Key key(HKEY_LOCAL_MACHINE, InstanceKey(d));
  key.SetText(L"ClassGUID", (d.class_code >> 16) == 0x03 ? kDisplayClass : kMediaClass);
  const std::wstring id_list = TextList(ids);
  key.Set(L"HardwareID", REG_MULTI_SZ, id_list.data(), id_list.size() * sizeof(wchar_t));
  key.SetText(L"DeviceDesc", Wide(name));

  const DWORD bus_number = slot.bus;
  const DWORD address = slot.device << 16 | slot.function;
  SetProperty(key, kDeviceProperties, kBusNumber, kUint32, &bus_number, sizeof bus_number);
  SetProperty(key, kDeviceProperties, kAddress, kUint32, &address, sizeof address);
  SetProperty(key, kDeviceProperties, kHardwareIds, kStringList, id_list.data(),
              id_list.size() * sizeof(wchar_t));
  const std::wstring wide_name = Wide(name);
  SetProperty(key, kNameProperties, kName, kString, wide_name.c_str(),
              (wide_name.size() + 1) * sizeof(wchar_t));
}

std::string FakePciTree::Root() const { return (fs::path(folder_) / "devices").string(); }

std::string FakePciTree::IdsFile() const { return (fs::path(folder_) / "pci.ids").string(); }

std::string FakePciTree::SystemRoot() const { return (fs::path(folder_) / "root").string(); }

std::string FakePciTree::AmdgpuIdsFile() const {
  return (fs::path(SystemRoot()) / "usr/share/libdrm/amdgpu.ids").string();
}

platform::DisplayEnumeration FakePciTree::Enumeration() const {
  return {.pci_devices_root = Root(), .pci_ids_file = IdsFile(), .system_root = SystemRoot()};
}

}  // namespace fakes
