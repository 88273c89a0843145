// The destination address and port as the command line gives them.
#pragma once

// True for a decimal port number from 1 to 65535 or the name of a UDP
// service that the services database knows. Anything else would only ever
// fail to resolve, attempt after attempt.
bool destination_port_valid(const char *port);

// An address written in brackets, as in URLs ("[::1]"), without them; the
// resolver takes only the bare form. Cuts the closing bracket off in place
// and returns the text after the opening one; any other text comes back as it is.
char *unbracket_host(char *host);
