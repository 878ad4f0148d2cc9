#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "daemon/miners/backoff.h"

// Installing a miner version: its release archive is downloaded and only
// its program files are unpacked, flat, into the version's install folder.

namespace miners {

// What the release listing states about an archive; the download is held
// to it.
struct ArchiveExpectation {
  // The archive's length in bytes; none (or 0) when the listing gives none.
  std::optional<int64_t> size;
  // The digest as the listing gives it; none when it gives none. Anything
  // but "sha256:" and 64 hexadecimal digits cannot be checked, and is
  // refused.
  std::optional<std::string> digest;
};

// What one install may take of the disk. An archive inflates as far as its
// entries say, and a small one can say gigabytes: these bounds lie far
// above any real miner.
struct UnpackLimits {
  // Entries of the archive, of every kind.
  int64_t max_entries = 10'000;
  // The program files together, as their entries state them.
  int64_t max_bytes = int64_t{1} << 30;
  // Left free on the install folder's disk, which is usually the
  // database's as well.
  int64_t keep_free_bytes = int64_t{64} << 20;
  // The bytes free to the daemon on the disk of a folder.
  std::function<tolvane::Result<int64_t>(const std::filesystem::path&)> free_bytes;
};

// "miners/<miner>/<version>", relative to the daemon's working folder. The
// miner name and the version text come from outside (the release listing)
// and are refused, before anything touches the disk, when either could name
// anything but one folder: `invalid miner version "../x": holds ".."`.
tolvane::Result<std::filesystem::path> InstallFolder(std::string_view miner,
                                                     std::string_view version);

// Downloads the ZIP archive at `address` (https only, also for every
// redirect, certificate verified) and writes its ".exe", ".dll" and ".sys"
// entries (in any case), each under its bare name after the last "/" or
// "\", into `destination`; a later entry of the same bare name replaces an
// earlier one. Folders and every other entry are skipped; only stored and
// deflated entries can be read, and a wrong CRC fails.
//
// `destination` appears only when everything went well: the files are
// written into a temporary sibling folder that is renamed into place at the
// end. On any failure nothing of the install stays: neither that folder nor
// a parent folder made for it. The archive is held to `expected` before it
// is opened, and to `limits` before anything is written. The program files
// are executable.
//
// Errors, each wrapping its cause:
//   "error downloading ZIP file: <cause>"   the request failed or was refused
//   "failed to download file: 404 Not Found" any status other than 200
//   "error reading response body: <cause>"  the transfer broke off in the body
//   "downloaded archive has <n> bytes, expected <m>"
//   "downloaded archive has digest sha256:<x>, expected sha256:<y>"
//   "error reading ZIP content: <cause>"   also an archive beyond `limits`
//   "error creating destination directory: <cause>"  also too little space
//   "error extracting file: <cause>"
//   `unsupported archive digest "<text>": ...`   (before any request)
tolvane::Status DownloadAndExtractZIP(const std::string& address,
                                      const std::filesystem::path& destination,
                                      const ArchiveExpectation& expected,
                                      const UnpackLimits& limits = {});

}  // namespace miners
