#include "daemon/miners/download.h"

#include <fmt/core.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <system_error>
#include <vector>

#include "common/digest.h"
#include "common/http_client.h"
#include "common/path_name.h"
#include "common/text.h"
#include "platform/path_text.h"

namespace miners {
namespace {

using tolvane::Error;
using tolvane::Fail;
using tolvane::Result;
using tolvane::Status;

// Without a stated size, an archive larger than this is refused: miner
// archives are tens of megabytes.
constexpr int64_t kMaxArchiveBytes = int64_t{1} << 30;

Error FileError(const std::string& context, std::error_code ec) {
  return Error(context + ": " + ec.message()).WithCode(ec.value());
}

Error FileError(const std::string& context, int err) {
  return FileError(context, std::error_code(err, std::generic_category()));
}

// The 64 lower-case hexadecimal digits of a "sha256:<hex>" digest.
Result<std::string> ExpectedSha256(const std::string& digest) {
  constexpr std::string_view kPrefix = "sha256:";
  std::string lower = tolvane::AsciiLower(digest);
  std::string_view hex = std::string_view(lower).substr(std::min(lower.size(), kPrefix.size()));
  if (!lower.starts_with(kPrefix) || hex.size() != 64 ||
      !std::all_of(hex.begin(), hex.end(),
                   [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    return Fail(
        fmt::format("unsupported archive digest {}: expected \"sha256:\" and 64 hexadecimal digits",
                    tolvane::Quote(digest)));
  }
  return std::string(hex);
}

std::string Sha256Hex(std::string_view bytes) {
  return tolvane::HexDigits(tolvane::Sha256(bytes));
}

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

Result<Archive> OpenArchive(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = source != nullptr ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (archive == nullptr) {
    if (source != nullptr) zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return Fail(text);
  }
  zip_error_fini(&error);
  return Archive(archive);
}

constexpr zip_uint32_t kUnixTypeMask = 0170000;
constexpr zip_uint32_t kUnixFolder = 0040000;
constexpr zip_uint32_t kDosFolder = 0x10;

// A folder entry: its name ends with "/", or its attributes say so (a Unix
// mode in the upper half, or the MS-DOS folder flag).
bool IsFolder(zip_t* archive, zip_uint64_t index, std::string_view name) {
  if (name.ends_with('/')) return true;
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  switch (system) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_MACINTOSH:
    case ZIP_OPSYS_OS_X:
      return ((attributes >> 16) & kUnixTypeMask) == kUnixFolder;
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case ZIP_OPSYS_VFAT:
      return (attributes & kDosFolder) != 0;
    default:
      return false;
  }
}

bool IsProgramFile(std::string_view name) {
  std::string lower = tolvane::AsciiLower(name);
  return lower.ends_with(".exe") || lower.ends_with(".dll") || lower.ends_with(".sys");
}

std::string_view BareName(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// A program file of the archive, as its entry states it.
struct ProgramEntry {
  zip_uint64_t index = 0;
  std::string name;
};

// The program files to write, held to `limits` before anything is: the
// count of all entries and the total that the program files state. An
// entry that inflates past what it states is stopped when it does
// (ExtractFile), so the total written stays within the one checked here.
Result<std::vector<ProgramEntry>> PlanProgramFiles(zip_t* archive, const UnpackLimits& limits,
                                                   int64_t& total) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0) return Fail(zip_strerror(archive));
  if (count > limits.max_entries) {
    return Fail(fmt::format("{} entries, more than the {} one install may hold", count,
                            limits.max_entries));
  }
  std::vector<ProgramEntry> programs;
  total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw_name = zip_get_name(archive, index, 0);
    if (raw_name == nullptr) return Fail(zip_strerror(archive));
    std::string_view name = raw_name;
    if (IsFolder(archive, index, name) || !IsProgramFile(name)) continue;
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
      return Fail(fmt::format("{}: no stated size", name));
    }
    // Compared before adding, so no sum can overflow.
    if (stat.size > static_cast<zip_uint64_t>(limits.max_bytes - total)) {
      return Fail(
          fmt::format("program files inflate to more than the {} bytes one install may take",
                      limits.max_bytes));
    }
    total += static_cast<int64_t>(stat.size);
    programs.push_back({index, std::string(name)});
  }
  return programs;
}

// The nearest folder of `path` or above it that exists.
std::filesystem::path ExistingAncestor(const std::filesystem::path& path) {
  std::filesystem::path folder = std::filesystem::absolute(path);
  std::error_code ec;
  while (folder.has_relative_path() && !std::filesystem::exists(folder, ec)) {
    folder = folder.parent_path();
  }
  return folder;
}

Result<int64_t> DiskFreeBytes(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::space_info space = std::filesystem::space(folder, ec);
  if (ec) return Fail(FileError("statfs " + platform::TextFromPath(folder), ec));
  return static_cast<int64_t>(
      std::min<std::uintmax_t>(space.available, std::numeric_limits<int64_t>::max()));
}

// Writes one entry, decompressed and checked, to `target`.
Status ExtractFile(zip_t* archive, zip_uint64_t index, const std::string& name,
                   const std::filesystem::path& target) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, 0, &stat) != 0) {
    return Fail(fmt::format("{}: {}", name, zip_strerror(archive)));
  }
  if (stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE) {
    return Fail(fmt::format("{}: unsupported compression method {}", name, stat.comp_method));
  }
  std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive, index, 0));
  if (!entry) return Fail(fmt::format("{}: {}", name, zip_strerror(archive)));

  const std::string path = platform::TextFromPath(target);
  // The folder is fresh, so an existing file can only be an earlier entry
  // of the same bare name, which this one replaces.
  std::FILE* raw = std::fopen(path.c_str(), "wb");
  if (raw == nullptr) return Fail(FileError("open " + path, errno));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(raw, &std::fclose);

  std::vector<char> buffer(1 << 16);
  zip_uint64_t written = 0;
  for (;;) {
    zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
    if (n < 0) return Fail(fmt::format("{}: {}", name, zip_file_strerror(entry.get())));
    if (n == 0) break;
    written += static_cast<zip_uint64_t>(n);
    // The reader checks the length only at the end; an entry that inflates
    // beyond what it states is stopped before it fills the disk.
    if ((stat.valid & ZIP_STAT_SIZE) != 0 && written > stat.size) {
      return Fail(fmt::format("{}: entry larger than its stated {} bytes", name, stat.size));
    }
    if (std::fwrite(buffer.data(), 1, static_cast<size_t>(n), file.get()) !=
        static_cast<size_t>(n)) {
      return Fail(FileError("write " + path, errno));
    }
  }
  if (std::fclose(file.release()) != 0) return Fail(FileError("write " + path, errno));

  // Program files: executable (on Windows only the read-only flag counts).
  using std::filesystem::perms;
  std::error_code ec;
  std::filesystem::permissions(target,
                               perms::owner_all | perms::group_read | perms::group_exec |
                                   perms::others_read | perms::others_exec,
                               ec);
  if (ec) return Fail(FileError("chmod " + path, ec));
  return {};
}

// Removes a folder and its contents when it goes, unless kept.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(std::filesystem::path path) : path_(std::move(path)) {}
  ~TemporaryFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  void Keep() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

// The parent folders an install makes for its folder ("miners/<miner>"),
// removed again, when still empty, unless the install completes.
class NewParents {
 public:
  explicit NewParents(const std::filesystem::path& destination) {
    std::error_code ec;
    for (std::filesystem::path folder = destination.parent_path();
         !folder.empty() && !std::filesystem::exists(folder, ec); folder = folder.parent_path()) {
      folders_.push_back(folder);
    }
  }
  ~NewParents() {
    std::error_code ignored;
    for (const auto& folder : folders_) std::filesystem::remove(folder, ignored);
  }
  NewParents(const NewParents&) = delete;
  NewParents& operator=(const NewParents&) = delete;
  void Keep() { folders_.clear(); }

 private:
  // Deepest first.
  std::vector<std::filesystem::path> folders_;
};

// Makes the parents of `destination` and a fresh, empty sibling of it to
// unpack into. Leftovers of an unpacking that a crash interrupted go first.
Result<std::filesystem::path> MakeSibling(const std::filesystem::path& destination) {
  std::filesystem::path parent = destination.parent_path();
  std::error_code ec;
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return Fail(FileError("mkdir " + platform::TextFromPath(parent), ec));
  }
  const std::string prefix = fmt::format(".{}.partial-", platform::TextFromPath(destination.filename()));
  std::vector<std::filesystem::path> leftovers;
  std::filesystem::directory_iterator it(parent.empty() ? "." : parent, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (platform::TextFromPath(it->path().filename()).starts_with(prefix)) leftovers.push_back(it->path());
  }
  for (const auto& leftover : leftovers) std::filesystem::remove_all(leftover, ec);

  std::filesystem::path sibling =
      parent / platform::PathFromText(
                   fmt::format("{}{:016x}", prefix, std::mt19937_64(std::random_device{}())()));
  if (!std::filesystem::create_directory(sibling, ec)) {
    return Fail(FileError("mkdir " + platform::TextFromPath(sibling),
                          ec ? ec : std::make_error_code(std::errc::file_exists)));
  }
  return sibling;
}

}  // namespace

Result<std::filesystem::path> InstallFolder(std::string_view miner, std::string_view version) {
  if (auto s = tolvane::CheckPathName("miner name", miner); !s) return Fail(s.error());
  if (auto s = tolvane::CheckPathName("miner version", version); !s) return Fail(s.error());
  return std::filesystem::path("miners") / platform::PathFromText(miner) /
         platform::PathFromText(version);
}

Status DownloadAndExtractZIP(const std::string& address, const std::filesystem::path& destination,
                             const ArchiveExpectation& expected, const UnpackLimits& limits) {
  // A length of 0 or below says nothing about the archive.
  std::optional<int64_t> size;
  if (expected.size && *expected.size > 0) size = expected.size;
  std::optional<std::string> sha256;
  if (expected.digest) {
    auto hex = ExpectedSha256(*expected.digest);
    if (!hex) return Fail(hex.error());
    sha256 = *hex;
  }

  // A peer that stops sending fails the download instead of holding the
  // pass for ever.
  net::HttpRequest request = net::FileDownload(address);
  request.max_body_bytes = size.value_or(kMaxArchiveBytes);
  std::string body;
  bool body_begun = false;
  request.on_data = [&](std::string_view chunk) {
    body_begun = true;
    body.append(chunk);
    return true;
  };
  auto response = net::Send(request);
  if (!response) {
    return Fail(
        Error::Wrap(body_begun ? "error reading response body" : "error downloading ZIP file",
                    response.error()));
  }
  if (response->status != 200) return Fail("failed to download file: " + response->Status());

  if (size && static_cast<int64_t>(body.size()) != *size) {
    return Fail(fmt::format("downloaded archive has {} bytes, expected {}", body.size(), *size));
  }
  if (sha256) {
    std::string got = Sha256Hex(body);
    if (got != *sha256) {
      return Fail(
          fmt::format("downloaded archive has digest sha256:{}, expected sha256:{}", got, *sha256));
    }
  }

  auto archive = OpenArchive(body);
  if (!archive) return Fail(Error::Wrap("error reading ZIP content", archive.error()));
  int64_t total = 0;
  auto programs = PlanProgramFiles(archive->get(), limits, total);
  if (!programs) return Fail(Error::Wrap("error reading ZIP content", programs.error()));

  // A trailing separator names the same folder; its sibling needs the name.
  std::filesystem::path target = destination.lexically_normal();
  if (!target.has_filename()) target = target.parent_path();

  // Room for the program files, with some left over for the database.
  const std::filesystem::path disk = ExistingAncestor(target);
  auto free_bytes = limits.free_bytes ? limits.free_bytes(disk) : DiskFreeBytes(disk);
  if (!free_bytes) {
    return Fail(Error::Wrap("error creating destination directory", free_bytes.error()));
  }
  if (*free_bytes - limits.keep_free_bytes < total) {
    return Fail(fmt::format(
        "error creating destination directory: {} bytes to unpack, {} free on {}, of which {} "
        "stay free",
        total, *free_bytes, platform::TextFromPath(disk), limits.keep_free_bytes));
  }

  NewParents parents(target);
  auto sibling = MakeSibling(target);
  if (!sibling) return Fail(Error::Wrap("error creating destination directory", sibling.error()));
  TemporaryFolder unpacking(*sibling);

  for (const ProgramEntry& entry : *programs) {
    if (auto s = ExtractFile(archive->get(), entry.index, entry.name,
                             unpacking.Path() / platform::PathFromText(BareName(entry.name)));
        !s) {
      return Fail(Error::Wrap("error extracting file", s.error()));
    }
  }

  std::error_code ec;
  std::filesystem::rename(unpacking.Path(), target, ec);
  if (ec) {
    return Fail(
        Error::Wrap("error creating destination directory",
                    FileError("rename " + platform::TextFromPath(unpacking.Path()) + " " +
                                  platform::TextFromPath(target),
                              ec)));
  }
  unpacking.Keep();
  parents.Keep();
  return {};
}

}  // namespace miners
