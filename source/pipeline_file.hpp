// The pipeline file: its launch description, read once at start-up, and the echo of it.
#pragma once

#include <cstddef>
#include <string>

#include "refusal.hpp"

// The largest pipeline file that is read; a launch description is a few
// hundred bytes, so anything near this is not one.
constexpr size_t kMaxPipelineFileSize = 64 * 1024 * 1024;
// How much of the description the start-up echo shows.
constexpr size_t kPipelineEchoLimit = 4096;

// The pipeline file's bytes, read once at start-up and kept for the whole
// run; text.c_str() goes to the parser as it is.
struct PipelineFile {
  std::string text;
};

// Reads the pipeline file into memory (a copy, not a mapping, so that a file
// cut short meanwhile cannot end the process with SIGBUS). Refuses with one
// line (status 1) a file that is missing, not a regular file, larger than
// kMaxPipelineFileSize, empty, or holding a NUL byte (the parser would
// silently drop everything after it).
Refusal read_pipeline_file(const char *path, PipelineFile &out);

// The start-up echo of the description: "Gstreamer pipeline: " and the text
// with its line end; a text over kPipelineEchoLimit bytes is cut there (not
// inside a UTF-8 sequence) with a note of its full size.
std::string pipeline_echo(const std::string &text);
