// The remote address a limit counts a connection under: an IPv4 address as it is (an IPv4
// address mapped into IPv6 too), an IPv6 address by its /64 prefix, the smallest block a host is
// given, so that one host does not escape a per-address limit by changing its address.
#pragma once

#include <string>

#include <boost/asio/ip/address.hpp>

namespace lumavine::relay {

std::string remoteAddressKey(const boost::asio::ip::address& address);

}  // namespace lumavine::relay
