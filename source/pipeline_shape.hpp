// The shape of the parsed pipeline: what the parser's result becomes, and descriptions that can never run.
#pragma once

#include <string>

#include <gst/gst.h>

// What becomes of the parser's result (parsed, error as gst_parse_launch
// left them): a pipeline is kept; a lone element or a bin without an error
// is put into a new pipeline, since only a pipeline has a bus; a lone
// element or a bin that came with an error is the leftover of a refused
// description (a missing element, a syntax error) and is released, as is
// nullptr. Takes parsed's reference; returns the pipeline or nullptr.
GstElement *adopt_parsed(GstElement *parsed, const GError *error);

// Why the pipeline can never run, as the line to write; empty when it may.
// Conservative, a pipeline that could run is never refused:
// - no element that can produce data: every element (the plain bins of the
//   description aside) has an input, as "fakesink" alone or "queue ! fakesink";
//   an element with no sink pad yet (a muxer whose inputs are requested,
//   a bin that builds itself later) counts as one that can.
// - a sink that nothing can ever feed ("could not link" left it unlinked,
//   or it hangs behind an element without input): only where no element
//   links pads later (no "sometimes" pads) and every source is a
//   non-live base source, since then the sink holds the pipeline in
//   PAUSED for good; a live pipeline streams past it.
std::string pipeline_never_runs(GstElement *pipeline);
