// The destination address and port as the command line gives them.
#pragma once

#include <string>

// True for a decimal port number from 1 to 65535 or the name of a UDP
// service that the services database knows. Anything else would only ever
// fail to resolve, attempt after attempt.
bool destination_port_valid(const char *port);

// An address written in brackets, as in URLs ("[::1]"), without them; the
// resolver takes only the bare form. A copy, so that the command line, as
// the process list shows it, stays as it was given; any other text comes
// back as it is.
std::string unbracket_host(const char *host);

// Why the destination address can never be reached as written, or nullptr
// when it may be (host names are left to the resolver). The text completes
// "The destination address ...": an empty text, white space, an unclosed
// bracket, a port glued on with a colon. Each of these would only ever fail to resolve,
// attempt after attempt.
const char *destination_address_fault(const char *host);
