// The usage text, which follows every refusal of the command line or of a start file.
#include "usage.hpp"

#include "srt_passphrase.hpp"

std::string usage_text()
{
  return "Syntax: korvanta PIPELINE_FILE ADDR PORT [options]\n"
         "\n"
         "Options:\n"
         "  -v                  Print the version and exit\n"
         "  -d <delay>          Audio-video delay in milliseconds\n"
         "  -s <streamid>       SRT stream ID\n"
         "  -S <streamid file>  SRT stream ID read from a file (chmod 600 it)\n"
         "  -l <latency>        SRT latency in milliseconds\n"
         "  -r                  Reduced SRT packet size\n"
         "  -b <bitrate file>   Bitrate settings file, see below\n"
         "  -a <controller>     Bitrate controller: buffer (default) or delivery\n"
         "  -k <passfile>       SRT passphrase file, see below\n"
         "  -j <status file>    Status as JSON, written every second\n"
         "  -m <member>         SRT socket group member ADDR,PORT,VIA[,WEIGHT]; once per link,\n"
         "                      then PIPELINE_FILE is the only operand\n"
         "  -g <type>           Socket group type: broadcast (default) or backup\n"
         "\n"
         "Bitrate settings file syntax:\n"
         "MIN BITRATE (bps)\n"
         "MAX BITRATE (bps)\n"
         "---\n"
         "    printf \"500000\\n6000000\" > bitrate_file\n"
         "\n"
         "---\n"
         "Send SIGHUP to reload the bitrate settings while running.\n"
         "\n"
         "Passphrase file syntax (encrypts the SRT link; chmod 600 it):\n"
         "PASSPHRASE (" +
         std::to_string(kMinPassphraseLength) + " to " + std::to_string(kMaxPassphraseLength) +
         " bytes)\n"
         "KEY LENGTH (16, 24 or 32; optional second line, else libsrt's default)\n";
}
