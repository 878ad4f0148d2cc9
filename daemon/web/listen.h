#pragma once

#include <boost/asio.hpp>
#include <memory>
#include <string>

#include "common/error.h"

namespace web {

// A listening TCP socket on `host` (a loopback name or address) and `port`.
// A failure names the step that failed ("bind: Address already in use")
// and carries the system's error code.
//
// On Linux the socket takes SO_REUSEADDR, which there only lets a restarted
// daemon bind past connections still in TIME_WAIT. On Windows SO_REUSEADDR
// would let any other socket bind the same port beside this one and take
// its requests (the login's password with them): the socket takes
// SO_EXCLUSIVEADDRUSE instead, which keeps every other socket off the port
// while it is held.
tolvane::Result<std::unique_ptr<boost::asio::ip::tcp::acceptor>> Listen(
    boost::asio::io_context& ioc, std::string host, unsigned short port);

// Whether a failure of Listen means that the machine has no such address
// at all (IPv6 turned off: no ::1), rather than that it cannot be had now
// (another program holds the port, the system refuses it).
bool MachineLacksAddress(const tolvane::Error& failure);

}  // namespace web
