// The delivery of reports over the daemon's own HTTP client (Windows),
// which has no hook to cut a transfer short: a delivery at stop ends within
// the request's time-out.
#include <charconv>

#include "common/http_client.h"
#include "daemon/report/delivery.h"

namespace report {

Delivery PostEnvelope(const Dsn& dsn, const std::string& user_agent, std::string_view envelope,
                      const Options& options, const std::atomic<bool>&) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = dsn.EnvelopeUrl();
  request.headers = {{"User-Agent", user_agent},
                     {"Content-Type", "application/x-sentry-envelope"},
                     {"X-Sentry-Auth", dsn.AuthHeader(user_agent)}};
  request.body = std::string(envelope);
  // The DSN admits plain http only for loopback; no redirect may lead
  // elsewhere.
  request.protocols = dsn.scheme == "https" ? "https" : "http,https";
  request.max_redirects = 0;
  request.connect_timeout = options.connect_timeout;
  request.timeout = options.request_timeout;

  Delivery delivery;
  auto response = net::Send(request);
  if (!response) return delivery;
  delivery.status = response->status;
  if (auto value = response->Header("Retry-After")) {
    std::string_view text = *value;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    long seconds = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec == std::errc() && seconds >= 0) delivery.retry_after = seconds;
  }
  return delivery;
}

}  // namespace report
