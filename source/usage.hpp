// The usage text, which follows every refusal of the command line or of a start file.
#pragma once

#include <string>

// The whole text, as written to standard error.
std::string usage_text();
