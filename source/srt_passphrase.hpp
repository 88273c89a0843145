// SRT passphrase file (-k): the secret of the link's encryption, read once at start-up.
#pragma once

#include <string_view>

#include "refusal.hpp"

// libsrt's bounds for a passphrase, in bytes.
constexpr int kMinPassphraseLength = 10;
constexpr int kMaxPassphraseLength = 79;
// Enough for the two lines that matter; the rest of a larger file is never read.
constexpr int kPassphraseFileReadLimit = 4096;

// The secret for SRTO_PASSPHRASE and the key length for SRTO_PBKEYLEN.
struct SrtPassphrase {
  char text[kMaxPassphraseLength + 1] = {};
  int length = 0;     // 0: no encryption
  int key_length = 0; // 0: libsrt's default; else 16, 24 or 32
};

// Results of parse_passphrase_file and read_passphrase_file.
constexpr int kPassphraseFileOk = 0;
constexpr int kPassphraseFileUnreadable = -1; // open, stat or read failed; errno tells why
constexpr int kPassphraseFileNotRegular = -2; // a directory, a FIFO, a device
constexpr int kPassphraseBadLength = -3;
constexpr int kPassphraseNulByte = -4;
constexpr int kPassphraseBadKeyLength = -5;

// The first line, without "\n" or "\r\n", is the passphrase, byte for byte.
// An optional second line (white space around it ignored, empty counts as
// none) is the key length. Later lines are ignored. out is written only on
// success.
int parse_passphrase_file(std::string_view content, SrtPassphrase &out);

// Reads and parses the file at path. readable_by_others tells whether the
// file's mode lets anyone but its owner read it (group or other read bit);
// it is set whenever the file could be examined.
int read_passphrase_file(const char *path, SrtPassphrase &out, bool &readable_by_others);

// Fills out from path for -k. A bad file is refused with one line naming
// the file and the rule, then the usage text (status 1); a file that others
// may read gets a line of its own and is still used.
Refusal load_passphrase_file(const char *path, SrtPassphrase &out);
