// The delivery of reports over libcurl (Linux).
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>

#include "daemon/report/delivery.h"

namespace report {
namespace {

// libcurl aborts a transfer whose callback returns another count, so the whole body is claimed as
// consumed.
size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

// Retry-After in seconds, from the answer's headers.
size_t ReadHeader(char* data, size_t size, size_t count, void* user) {
  // libcurl calls this for each header line, which is not null-terminated, so the length must
  // bound all reading.
  size_t length = size * count;
  std::string_view line(data, length);
  constexpr std::string_view kName = "retry-after:";
  // Header names may come in any case, so the line's side is lowered to match kName.
  if (line.size() > kName.size() &&
      std::equal(kName.begin(), kName.end(), line.begin(),
                 [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
    std::string_view value = line.substr(kName.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    long seconds_value = 0;
    // Parsing stops at the first non-digit: "Retry-After: 120" with its line ending gives 120. The
    // date form fails to parse and leaves the field at -1, so the default pause applies.
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds_value);
    if (ec == std::errc() && seconds_value >= 0) *static_cast<long*>(user) = seconds_value;
  }
  return length;
}

// Cuts a delivery short when the client is going away.
int CheckStopping(void* stopping, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero result makes curl_easy_perform fail, which leaves the delivery's status at 0.
  return static_cast<std::atomic<bool>*>(stopping)->load() ? 1 : 0;
}

}  // namespace

Delivery PostEnvelope(const Dsn& dsn, const std::string& user_agent, std::string_view envelope,
                      const Options& options, const std::atomic<bool>& stop) {
  static std::once_flag once;
  // Global set-up belongs before the first handle and must not run concurrently, though each
  // client posts from its own worker.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Delivery delivery;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return delivery;
  std::string url = dsn.EnvelopeUrl();
  std::string auth = "X-Sentry-Auth: " + dsn.AuthHeader(user_agent);
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
  headers = curl_slist_append(headers, auth.c_str());

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl does not copy these bytes, so the envelope must outlive the transfer; the explicit
  // size below is needed because a string_view need not be null-terminated.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, envelope.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
  // The DSN admits plain http only for loopback; no redirect may lead
  // elsewhere.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, dsn.scheme == "https" ? "https" : "http");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for time-outs, which is unsuitable in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  // Bounds the whole transfer, connecting included.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.request_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, ReadHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &delivery.retry_after);
  // The progress callback is called only with this off, and it is what lets the client's
  // destructor interrupt a transfer.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, CheckStopping);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&stop));

  CURLcode result = curl_easy_perform(curl);
  if (result == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &delivery.status);
  // Freed only after the transfer, since the handle refers to the list without copying it.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return delivery;
}

}  // namespace report
