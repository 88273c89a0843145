// The destination address and port as the command line gives them.
#include "destination.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <netdb.h>

constexpr long kHighestPort = 65535;

bool destination_port_valid(const char *port)
{
  if (port == nullptr || port[0] == '\0')
    return false;
  bool digits_only = true;
  long value = 0;
  for (const char *p = port; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') {
      digits_only = false;
      break;
    }
    // Stops counting once out of range, so a long string of digits cannot overflow.
    if (value <= kHighestPort)
      value = value * 10 + (*p - '0');
  }
  if (digits_only)
    return value >= 1 && value <= kHighestPort;
  // The resolver looks a name up the same way for a datagram socket.
  return getservbyname(port, "udp") != nullptr;
}

std::string unbracket_host(const char *host)
{
  size_t len = host != nullptr ? strlen(host) : 0;
  if (len < 2 || host[0] != '[' || host[len - 1] != ']')
    return host != nullptr ? host : "";
  return std::string(host + 1, len - 2);
}

const char *destination_address_fault(const char *host)
{
  std::string_view text = host != nullptr ? host : "";
  if (text.empty())
    return "must not be empty";
  // No host name or address holds one: a blank copied along with the
  // address would only ever fail to resolve.
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; }))
    return "holds white space or a control character";
  size_t colons = std::count(text.begin(), text.end(), ':');
  if (text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos)
      return "has an unclosed bracket";
    if (close + 1 < text.size())
      return "has a port after its bracket; give the port as its own argument";
    if (close == 1)
      return "must not be empty";
    return nullptr;
  }
  if (text.find_first_of("[]") != std::string_view::npos)
    return "has a stray bracket";
  // An IPv6 address has at least two colons and a host name none, so one
  // colon is an address with its port written on.
  if (colons == 1)
    return "has a port glued to it; give the port as its own argument";
  return nullptr;
}
