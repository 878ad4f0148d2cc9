// The routes of the daemon's version and its self-update.
#include <memory>
#include <string>
#include <thread>

#include "common/log.h"
#include "common/text.h"
#include "daemon/app/app.h"
#include "daemon/service/api.h"
#include "daemon/update/update.h"
#include "daemon/update/version.h"
#include "daemon/version.h"
#include "daemon/web/api/handlers.h"
#include "daemon/web/api/reply.h"

namespace web::api {

using Json = nlohmann::ordered_json;

Response HandleGetVersion(app::App&, const Request&) {
  return JsonReply(Json{{"version", std::string(tolvane::Version)}}, Typed::kJson);
}

Response HandleGetUpdate(app::App&, const Request&) {
  auto releases = service::TolvaneApiLastVersion();
  if (!releases) return FailureReply(releases.error());
  const service::VersionInfo& stable = releases->Stable;
  if (!update::IsNewerVersion(stable.Version, tolvane::Version)) {
    return JsonReply(Json{{"version", nullptr}}, Typed::kJson);
  }
  return JsonReply(Json{{"version", stable.Version},
                        {"changelog", stable.Changelog},
                        {"url_origin", stable.UrlOrigin},
                        {"url_cdn", stable.UrlCDN}},
                   Typed::kJson);
}

Response HandlePostUpdate(app::App& app, const Request&) {
  // One update at a time: two downloads would write one file and one pair
  // of counters. A request while one runs starts nothing.
  if (!app.updateRunning.exchange(true)) {
    // A new try starts from nothing: before this reply, so that no progress
    // read after it sees the last try's failure or bytes.
    app.updateFailure.store(nullptr);
    app.updateBytesTotal.store(0);
    app.updateBytesDownloaded.store(0);
    std::thread([&app] {
      // The daemon runs on after a failed update, and the user may ask
      // again; the log and the progress route say why this one failed.
      tolvane::Status updated =
          update::Update({app.updateBytesTotal, app.updateBytesDownloaded}, app.installer);
      if (!updated) {
        const std::string& cause = updated.error().Message();
        tolvane::log::Printf("failed to update: {}", tolvane::LogText(cause));
        app.updateFailure.store(std::make_shared<const std::string>(tolvane::LogText(cause)));
      }
      app.updateRunning.store(false);
    }).detach();
  }
  return EmptyReply(Typed::kJson);
}

Response HandleGetUpdateProgress(app::App& app, const Request&) {
  int64_t total = app.updateBytesTotal.load();
  int64_t downloaded = app.updateBytesDownloaded.load();
  Json reply{{"progress", update::ProgressPercent(total, downloaded)}};
  // Only after a failed try, so that a reader of "progress" alone is
  // answered as before.
  if (std::shared_ptr<const std::string> failure = app.updateFailure.load()) {
    reply["error"] = *failure;
  }
  return JsonReply(reply, Typed::kJson);
}

}  // namespace web::api
