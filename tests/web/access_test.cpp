/*
 * Checks the rules that decide which requests the web server takes from a browser: the Host header
 * must name a loopback address, and an Origin header, where there is one, must be a page of the
 * UI. The first two tests cover the checks on plain strings, the later ones run whole requests
 * through the refusal and through the rewriting of CORS headers on a response. No server is
 * started; requests are built in memory.
 */
#include "daemon/web/access.h"

#include <gtest/gtest.h>

namespace {

TEST(AccessTest, LoopbackHostHeaders) {
  // Any numeric port passes, as 54321 shows, but the name before it must match whole:
  // localhost.evil.example only begins like a loopback name. An IPv6 address needs its brackets,
  // and a colon must be followed by digits.
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},
      {"localhost:8080", true},
      {"LocalHost:8080", true},
      {"127.0.0.1", true},
      {"127.0.0.1:8080", true},
      {"127.0.0.1:54321", true},
      {"[::1]", true},
      {"[::1]:8080", true},
      {"", false},
      {"evil.example", false},
      {"evil.example:8080", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.nip.example", false},
      {"localhost:80x", false},
      {"localhost:", false},
      {"127.0.0.2", false},
      {"[::1]8080", false},
      {"::1", false},
      {"0.0.0.0:8080", false},
      {"192.168.1.10:8080", false},
  };
  for (const auto& [host, loopback] : cases) {
    EXPECT_EQ(web::IsLoopbackHostHeader(host), loopback) << "'" << host << "'";
  }
}

TEST(AccessTest, AllowedOriginsAreTheLoopbackNamesOfTheUiPort) {
  // Scheme, name and port all count here, unlike for Host: port 3000, a missing port and https are
  // each refused. The text "null" is what browsers send for a page without an origin of its own.
  const std::pair<const char*, bool> cases[] = {
      {"http://localhost:8080", true},
      {"http://127.0.0.1:8080", true},
      {"http://[::1]:8080", true},
      {"http://localhost:3000", false},
      {"http://localhost", false},
      {"https://localhost:8080", false},
      {"http://evil.example:8080", false},
      {"http://localhost:8080.evil.example", false},
      {"null", false},
      {"", false},
  };
  for (const auto& [origin, allowed] : cases) {
    EXPECT_EQ(web::IsAllowedOrigin(origin), allowed) << "'" << origin << "'";
  }
}

// Builds a POST with just the given headers. A name given twice has to stay twice in the request:
// were the second Origin dropped, the "second Origin" case below would look like a plain UI
// request.
web::Request WithHeaders(std::initializer_list<std::pair<const char*, const char*>> headers) {
  web::Request request;
  request.method = "POST";
  request.path = "/logout";
  for (const auto& [name, value] : headers) request.headers.emplace(name, value);
  return request;
}

TEST(AccessTest, ForeignRequestsAreRefused) {
  struct Case {
    const char* name;
    web::Request request;
    bool refused;
  };
  // A missing Origin is accepted but a missing Host is not. With two Origin headers the request is
  // refused even though the first one is allowed.
  const Case cases[] = {
      {"same-origin UI", WithHeaders({{"Host", "localhost:8080"}}), false},
      {"UI with its origin", WithHeaders({{"host", "127.0.0.1:8080"}, {"origin", "http://127.0.0.1:8080"}}),
       false},
      {"no Host", WithHeaders({}), true},
      {"rebound DNS name", WithHeaders({{"Host", "attacker.example:8080"}}), true},
      {"page of another site", WithHeaders({{"Host", "localhost:8080"}, {"Origin", "https://evil.example"}}),
       true},
      {"sandboxed page", WithHeaders({{"Host", "localhost:8080"}, {"Origin", "null"}}), true},
      {"second Origin", WithHeaders({{"Host", "localhost:8080"}, {"Origin", "http://localhost:8080"},
                                     {"Origin", "http://evil.example"}}),
       true},
  };
  for (const Case& c : cases) {
    // An empty result means the request may go on; otherwise it holds the finished 403 answer.
    auto refusal = web::RefuseForeign(c.request);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.name;
    if (refusal) {
      EXPECT_EQ(refusal->status, 403) << c.name;
    }
  }
}

TEST(AccessTest, CorsNamesTheAllowedOriginInsteadOfAnyOrigin) {
  web::Response preflight;
  preflight.SetHeader("Access-Control-Allow-Origin", "*");
  preflight.SetHeader("Access-Control-Allow-Methods", "GET, PUT");
  preflight.SetHeader("Access-Control-Allow-Headers", "Content-Type");

  // Works on a copy, so that the handler's headers are there again for the case without Origin.
  web::Response from_ui = preflight;
  web::ApplyCors(WithHeaders({{"Host", "localhost:8080"}, {"Origin", "http://localhost:8080"}}),
                 from_ui);
  EXPECT_EQ(from_ui.Header("Access-Control-Allow-Origin"), "http://localhost:8080");
  // The "*" is replaced, not joined by a second header of the same name.
  EXPECT_EQ(from_ui.headers.count("Access-Control-Allow-Origin"), 1u);
  EXPECT_EQ(from_ui.Header("Access-Control-Allow-Methods"), "GET, PUT");
  EXPECT_EQ(from_ui.Header("Vary"), "Origin");

  // Without an Origin all CORS headers go, the lists of methods and headers included.
  web::Response no_origin = preflight;
  web::ApplyCors(WithHeaders({{"Host", "localhost:8080"}}), no_origin);
  EXPECT_FALSE(no_origin.Header("Access-Control-Allow-Origin").has_value());
  EXPECT_FALSE(no_origin.Header("Access-Control-Allow-Methods").has_value());
  EXPECT_FALSE(no_origin.Header("Access-Control-Allow-Headers").has_value());

  // Header names are the same in any case: a handler's own spelling does
  // not keep "*" on the answer.
  web::Response spelled;
  spelled.headers.emplace("access-control-allow-origin", "*");
  spelled.headers.emplace("ACCESS-CONTROL-ALLOW-METHODS", "GET");
  spelled.headers.emplace("Access-control-allow-Credentials", "true");
  spelled.headers.emplace("X-Other", "kept");
  // Copied before the first ApplyCors call strips the original.
  web::Response spelled_for_ui = spelled;
  web::ApplyCors(WithHeaders({{"Host", "localhost:8080"}}), spelled);
  // One header left also means that no Vary was added; the next line needs at least one to look
  // at.
  ASSERT_EQ(spelled.headers.size(), 1u);
  EXPECT_EQ(spelled.headers.begin()->first, "X-Other");
  web::ApplyCors(WithHeaders({{"Host", "localhost:8080"}, {"Origin", "http://localhost:8080"}}),
                 spelled_for_ui);
  EXPECT_EQ(spelled_for_ui.headers.count("Access-Control-Allow-Origin"), 1u);
  EXPECT_EQ(spelled_for_ui.Header("access-control-allow-origin"), "http://localhost:8080");
}

}  // namespace
