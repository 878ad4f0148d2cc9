/*
 * Saves the stable release's installer in the temporary folder, starts it and ends the daemon.
 * Update hands net::Send two callbacks that share its locals: one opens the file once the head has
 * arrived, the other counts and writes the chunks. Each leaves its own failure in a local, which
 * Update examines after Send is back. The file is closed before the installer is started from it,
 * and ending the process comes last.
 */
#include "daemon/update/update.h"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "common/http_client.h"
#include "common/path_name.h"
#include "common/text.h"
#include "daemon/service/api.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/program_file.h"

namespace update {
namespace {

using tolvane::Error;
using tolvane::Fail;
using tolvane::Status;

// The progress route's stand-in for an unknown length.
constexpr int64_t kAssumedTotal = 100 * 1024 * 1024;

// A missing, unreadable or negative length all become -1, so "-5" and "abc" give the same result
// as no header, and ProgressPercent then falls back to its assumed total.
int64_t AnnouncedLength(const net::HttpResponse& head) {
  std::optional<std::string> length = head.Header("Content-Length");
  if (!length) return -1;
  auto parsed = tolvane::ParseInt(*length, 10);
  return parsed && *parsed >= 0 ? *parsed : -1;
}

}  // namespace

void ExitProcess(int status) {
  // std::_Exit runs no destructors or atexit handlers and need not flush stdio buffers, so text
  // still buffered could be lost without this call.
  std::fflush(nullptr);
  // Nothing else of the daemon runs down; its children end, with what they
  // started, as they would with a kill-on-close job.
  platform::KillChildren();
  std::_Exit(status);
}

Installer Installer::System() {
  return Installer{
      .temp_folder = platform::TempFolder,
      .start = platform::StartDetached,
      .exit = [](int status) { ExitProcess(status); },
  };
}

Status Update(const Counters& counters, const Installer& installer) {
  auto releases = service::TolvaneApiLastVersion();
  if (!releases) return Fail(releases.error());
  const service::VersionInfo& stable = releases->Stable;
  // The version names the installer file.
  if (Status s = tolvane::CheckPathName("release version", stable.Version); !s) return s;
  const std::string file_name = fmt::format("tolvane-setup-{}.exe", stable.Version);
  const std::string path = platform::TextFromPath(platform::PathFromText(installer.temp_folder()) /
                                                  platform::PathFromText(file_name));

  // These outlive the callbacks, which fill them by reference. Whether the file is present also
  // tells later at which stage a failed request broke off.
  std::optional<platform::ProgramFile> file;
  std::optional<Error> create_error;
  std::optional<Error> write_error;

  net::HttpRequest request = net::FileDownload(stable.UrlOrigin);
  request.on_head = [&](const net::HttpResponse& head) {
    // Turned away before the counters and the file are touched: an answer of 404 creates no
    // installer file and leaves the previous counts in place.
    if (head.status != 200) return false;
    counters.total.store(AnnouncedLength(head));
    counters.downloaded.store(0);
    auto created = platform::ProgramFile::Create(path);
    if (!created) {
      create_error = created.error();
      return false;
    }
    file.emplace(std::move(*created));
    return true;
  };
  request.on_data = [&](std::string_view chunk) {
    // Counted before the write, so a chunk that fails to be written is still included.
    counters.downloaded.fetch_add(static_cast<int64_t>(chunk.size()));
    if (Status s = file->Write(chunk); !s) {
      write_error = s.error();
      return false;
    }
    return true;
  };

  auto response = net::Send(request);
  // The callbacks' own errors are looked at before the result of Send, because they hold the
  // actual cause of a transfer that a callback stopped.
  if (create_error) return Fail(Error::Wrap("error creating temp file", *create_error));
  if (write_error) return Fail(Error::Wrap("error writing to temp file", *write_error));
  if (!response) {
    // Once the file is open, the failure broke off the copy of the body.
    return Fail(
        Error::Wrap(file ? "error writing to temp file" : "error downloading update installer",
                    response.error()));
  }
  if (response->status != 200) {
    return Fail("failed to download update installer: " + response->Status());
  }
  // The head of every answer of 200 has opened the file, also of one
  // without a body.
  if (file) (void)file->Close();

  fmt::print(stdout, "Installer downloaded to {}\n", path);
  std::fflush(stdout);
  if (auto started = installer.start(path, {file_name, "--updated"}); !started) {
    return Fail(Error::Wrap("error starting installer", started.error()));
  }
  // The return below is reached only with an exit function that comes back, as a test's
  // replacement may.
  installer.exit(0);
  return {};
}

int64_t ProgressPercent(int64_t total, int64_t downloaded) {
  // With a total of -1, 52428800 bytes give 50 percent; with a total of 3, 2 bytes give 66.
  if (total <= 0) total = kAssumedTotal;
  return static_cast<int64_t>(static_cast<double>(downloaded) / static_cast<double>(total) * 100);
}

}  // namespace update
