// SRT stream ID: its length rule and the stream ID file (-S), read once at start-up.
#pragma once

#include <string>
#include <string_view>

#include "refusal.hpp"

// libsrt's own limit on the stream ID (MAX_SID_LENGTH), in bytes.
constexpr size_t kMaxStreamIdLength = 512;
// Enough for the first line when it is the longest stream ID libsrt takes;
// the rest of a larger file is never read.
constexpr size_t kStreamIdFileReadLimit = 4096;

// True when libsrt would take streamid: at most kMaxStreamIdLength bytes.
// Checked without the library, so that a refusal comes before it starts.
bool streamid_length_valid(const char *streamid);

// Results of parse_streamid_file and read_streamid_file.
constexpr int kStreamIdFileOk = 0;
constexpr int kStreamIdFileUnreadable = -1; // open, stat or read failed; errno tells why
constexpr int kStreamIdFileNotRegular = -2; // a directory, a FIFO, a device
constexpr int kStreamIdBadLength = -3;      // empty, or longer than kMaxStreamIdLength
constexpr int kStreamIdNulByte = -4;

// The first line, without "\n" or "\r\n", is the stream ID, byte for byte.
// Later lines are ignored. out is written only on success.
int parse_streamid_file(std::string_view content, std::string &out);

// Reads and parses the file at path; readable_by_others as for the
// passphrase file: set whenever the file could be examined.
int read_streamid_file(const char *path, std::string &out, bool &readable_by_others);

// Fills out from path for -S. A bad file is refused with one line naming
// the file and the rule, then the usage text (status 1); a file that others
// may read gets a line of its own and is still used.
Refusal load_streamid_file(const char *path, std::string &out);
