#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

// Installing a miner version: its release archive is downloaded and only
// its program files are unpacked, flat, into the version's install folder.

namespace miners {

// What the release listing states about an archive; the download is held
// to it.
struct ArchiveExpectation {
  // The archive's length in bytes; none (or 0) when the listing gives none.
  std::optional<int64_t> size;
  // "sha256:" and 64 hexadecimal digits, as the listing gives a digest;
  // none when it gives none.
  std::optional<std::string> digest;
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
// end, and removed on any failure. The archive is held to `expected` before
// it is opened. The program files are executable.
//
// Errors, each wrapping its cause:
//   "error downloading ZIP file: <cause>"   the request failed or was refused
//   "failed to download file: 404 Not Found" any status other than 200
//   "error reading response body: <cause>"  the transfer broke off in the body
//   "downloaded archive has <n> bytes, expected <m>"
//   "downloaded archive has digest sha256:<x>, expected sha256:<y>"
//   "error reading ZIP content: <cause>"
//   "error creating destination directory: <cause>"
//   "error extracting file: <cause>"
//   `unsupported archive digest "<text>"`   (before any request)
tolvane::Status DownloadAndExtractZIP(const std::string& address,
                                      const std::filesystem::path& destination,
                                      const ArchiveExpectation& expected);

}  // namespace miners
