#include "platform/system_info.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/os_error.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

std::string Trim(std::string text) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
  text.erase(std::find_if_not(text.rbegin(), text.rend(), blank).base(), text.end());
  return text;
}

// The whole file without surrounding white space; absent when it cannot be
// read (missing, or readable by the administrator only, as the serial
// numbers usually are).
std::optional<std::string> ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return Trim(content.str());
}

std::string Hex(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xf];
  }
  return out;
}

// The burnt-in address the driver reports, which stays the same when the
// current address is changed; absent when the driver does not tell.
std::optional<std::string> BurntInAddress(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return std::nullopt;
  constexpr size_t kMaxAddress = 32;
  alignas(ethtool_perm_addr) unsigned char buffer[sizeof(ethtool_perm_addr) + kMaxAddress] = {};
  auto* request = reinterpret_cast<ethtool_perm_addr*>(buffer);
  request->cmd = ETHTOOL_GPERMADDR;
  request->size = kMaxAddress;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_data = reinterpret_cast<char*>(buffer);

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  int rc = ::ioctl(fd, SIOCETHTOOL, &ifr);
  ::close(fd);
  if (rc != 0 || request->size == 0 || request->size > kMaxAddress) return std::nullopt;
  const unsigned char* bytes = buffer + sizeof(ethtool_perm_addr);
  if (std::all_of(bytes, bytes + request->size, [](unsigned char b) { return b == 0; })) {
    return std::nullopt;
  }
  return Hex(bytes, request->size);
}

// "00:11:aa:bb:cc:dd" as "0011AABBCCDD"; other text is kept (upper-cased),
// so that whoever decodes it sees what the system wrote.
std::string WithoutSeparators(const std::string& address) {
  std::string out;
  for (char c : address) {
    if (c != ':') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string LinkName(const fs::path& link) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  return ec ? std::string() : target.filename().string();
}

// An adapter whose device sits on the PCI bus itself, or a paravirtual
// adapter whose transport device does (what a virtual machine's system
// lists as a PCI adapter too). Software and USB adapters do not count.
bool OnPciBus(const fs::path& interface) {
  const fs::path device = interface / "device";
  std::string bus = LinkName(device / "subsystem");
  if (bus == "pci") return true;
  return bus == "virtio" && LinkName(device / ".." / "subsystem") == "pci";
}

class LinuxSystemInfo : public SystemInfo {
 public:
  LinuxSystemInfo(std::string root, EnvLookup env) : root_(std::move(root)), env_(std::move(env)) {}

  tolvane::Result<SystemTexts> Texts() const override {
    const fs::path dmi = root_ / "sys/class/dmi/id";
    auto read = [&](const char* name) { return ReadText(dmi / name); };
    SystemTexts texts;
    texts.manufacturer = read("sys_vendor");
    texts.model = read("product_name");
    texts.family = read("product_family");
    texts.version = read("product_version");
    texts.serial_number = read("product_serial");
    texts.uuid = read("product_uuid");
    texts.board_manufacturer = read("board_vendor");
    texts.board_product = read("board_name");
    texts.board_version = read("board_version");
    texts.board_serial_number = read("board_serial");
    return texts;
  }

  tolvane::Result<std::vector<NetworkAdapter>> PhysicalNetworkAdapters() const override {
    const fs::path folder = root_ / "sys/class/net";
    std::error_code ec;
    if (!fs::exists(folder, ec)) return std::vector<NetworkAdapter>{};
    std::vector<std::string> names;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) return tolvane::Fail(OsError("failed to list " + folder.string(), ec.value()));
    std::sort(names.begin(), names.end());

    std::vector<NetworkAdapter> adapters;
    for (const std::string& name : names) {
      const fs::path interface = folder / name;
      if (!OnPciBus(interface)) continue;
      std::optional<std::string> address;
      // Only the running system's own adapters can be asked for their
      // burnt-in address; a fixture tree gives its files alone.
      if (root_ == "/") address = BurntInAddress(name);
      if (!address) address = WithoutSeparators(ReadText(interface / "address").value_or(""));
      adapters.push_back({name, *address});
    }
    return adapters;
  }

  tolvane::Result<std::string> HostName() const override {
    const fs::path file = root_ / "proc/sys/kernel/hostname";
    std::ifstream in(file);
    std::string name;
    if (!in || !std::getline(in, name)) {
      return tolvane::Fail(
          OsError("failed to read host name from " + file.string(), errno ? errno : EIO));
    }
    return Trim(name);
  }

  tolvane::Result<std::string> Culture() const override {
    std::optional<std::string> locale = env_("LC_ALL");
    if (!locale || locale->empty()) locale = env_("LANG");
    std::string name = locale.value_or("");
    // "en_US.UTF-8" and "de_DE@euro": the language and region only.
    name = name.substr(0, name.find_first_of(".@"));
    if (name == "C" || name == "POSIX") return std::string();
    std::replace(name.begin(), name.end(), '_', '-');
    return name;
  }

 private:
  fs::path root_;
  EnvLookup env_;
};

}  // namespace

std::shared_ptr<SystemInfo> NewSystemInfo(std::string root, EnvLookup env) {
  return std::make_shared<LinuxSystemInfo>(std::move(root), std::move(env));
}

}  // namespace platform
