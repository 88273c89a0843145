// The destination address and port as the command line gives them.
#include "destination.hpp"

#include <cstring>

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
