// Which proxy a system's proxy setting gives the service websocket, and the
// request that opens its tunnel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/service/websocket_endpoint.h"

namespace service::websocket_endpoint {
namespace {

TEST(ChooseProxyTest, TheSettingsEntryForTheSchemeElseTheCommonOneUnlessTheHostIsBypassed) {
  struct Case {
    const char* proxies;
    const char* bypass;
    bool tls;
    const char* host;
    const char* expected;  // "host port", or "" for directly
  };
  const Case cases[] = {
      {"proxy.corp:3128", "", true, "api.example.com", "proxy.corp 3128"},
      {"http://proxy.corp:3128/", "", true, "api.example.com", "proxy.corp 3128"},
      {"proxy.corp", "", true, "api.example.com", "proxy.corp 80"},
      {"[fd00::1]:8080", "", true, "api.example.com", "fd00::1 8080"},
      // Per scheme: the TLS connection takes the https entry wherever it
      // stands, a plain one the http entry.
      {"http=web:80;https=secure:443", "", true, "api.example.com", "secure 443"},
      {"http=web:80;https=secure:443", "", false, "127.0.0.1", "web 80"},
      {"ftp=files:21 common:8080", "", true, "api.example.com", "common 8080"},
      {"https=secure:443;common:8080", "", true, "api.example.com", "secure 443"},
      {"ftp=files:21", "", true, "api.example.com", ""},
      {"", "", true, "api.example.com", ""},
      // A proxy reached over TLS or SOCKS is not an HTTP proxy.
      {"socks=s:1080", "", true, "api.example.com", ""},
      {"https://p:443", "", true, "api.example.com", ""},
      // The bypass list: names, wildcards, "<local>", any case, with or
      // without scheme and port.
      {"p:1", "*.example.com", true, "api.example.com", ""},
      {"p:1", "*.example.com", true, "example.org", "p 1"},
      {"p:1", "API.Example.COM", true, "api.example.com", ""},
      {"p:1", "intranet;https://api.example.com:443", true, "api.example.com", ""},
      {"p:1", "10.*, 192.168.*", true, "10.1.2.3", ""},
      {"p:1", "<local>", true, "localhost", ""},
      {"p:1", "<local>", true, "api.example.com", "p 1"},
      {"p:1", "<local>", true, "127.0.0.1", "p 1"},
      {"p:1", "[::1]", true, "::1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.proxies << " / " << c.bypass << " / " << c.host);
    std::optional<Proxy> proxy = ChooseProxy(c.proxies, c.bypass, c.tls, c.host);
    EXPECT_EQ(proxy ? proxy->host + " " + proxy->port : "", c.expected);
  }
}

TEST(TunnelRequestTest, NamesTheHostAndPortTheWebsocketGoesTo) {
  auto endpoint = ParseEndpoint("wss://api.example.com", "/api/v3/ws");
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(TunnelRequest(*endpoint),
            "CONNECT api.example.com:443 HTTP/1.1\r\nHost: api.example.com:443\r\n\r\n");
  auto literal = ParseEndpoint("wss://[2001:db8::7]:8443", "/api/v3/ws");
  ASSERT_TRUE(literal);
  EXPECT_EQ(TunnelRequest(*literal),
            "CONNECT [2001:db8::7]:8443 HTTP/1.1\r\nHost: [2001:db8::7]:8443\r\n\r\n");
}

}  // namespace
}  // namespace service::websocket_endpoint
