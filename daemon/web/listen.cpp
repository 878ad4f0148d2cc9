/*
 * Turns a host and port into a listening acceptor by parsing the address, then opening,
 * configuring, binding and listening in that order. Each checked failure returns at once under its
 * step's name with the numeric system code. MachineLacksAddress later reads that code back to
 * classify the failure.
 */
#include "daemon/web/listen.h"

#include <fmt/core.h>
#include <strings.h>

namespace web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

tolvane::Result<std::unique_ptr<tcp::acceptor>> Listen(asio::io_context& ioc, std::string host,
                                                       unsigned short port) {
  auto failed = [](std::string_view step, const error_code& ec) {
    return tolvane::Fail(tolvane::Error(fmt::format("{}: {}", step, ec.message()))
                             .WithCode(ec.value()));
  };
  // make_address takes only numeric addresses, so this one name is mapped by hand; other names
  // fail at the "address" step.
  if (strcasecmp(host.c_str(), "localhost") == 0) host = "127.0.0.1";
  // Strips URL-style brackets: "[::1]" becomes "::1".
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  error_code ec;
  asio::ip::address ip = asio::ip::make_address(host, ec);
  if (ec) return failed("address", ec);
  tcp::endpoint endpoint(ip, port);
  auto acceptor = std::make_unique<tcp::acceptor>(ioc);
  // The socket options below need an open socket and must be set before bind to affect it.
  if (acceptor->open(endpoint.protocol(), ec); ec) return failed("socket", ec);
  // The IPv6 socket takes IPv6 alone; IPv4 has its own.
  if (ip.is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
#ifdef _WIN32
  using exclusive_address_use = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  if (acceptor->set_option(exclusive_address_use(true), ec); ec) {
    return failed("exclusive address use", ec);
  }
#else
  acceptor->set_option(asio::socket_base::reuse_address(true), ec);
#endif
  if (acceptor->bind(endpoint, ec); ec) return failed("bind", ec);
  if (acceptor->listen(asio::socket_base::max_listen_connections, ec); ec) {
    return failed("listen", ec);
  }
  return acceptor;
}

bool MachineLacksAddress(const tolvane::Error& failure) {
  const std::optional<int64_t> code = failure.Code();
  if (!code) return false;
  // The error carries only a number, so the system category is put back; comparing with errc
  // conditions then works for each platform's native codes.
  const error_code ec(static_cast<int>(*code), boost::system::system_category());
  return ec == boost::system::errc::address_family_not_supported ||
         ec == boost::system::errc::address_not_available;
}

}  // namespace web
