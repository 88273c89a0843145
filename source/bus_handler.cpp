// The bus handler: end of stream and errors on the pipeline's bus end the run.
#include "bus_handler.hpp"

#include "ending.hpp"
#include "text_util.hpp"

// The name comes from the description (name=...), so it is outside text.
static std::string message_source_name(GstMessage *message)
{
  GstObject *src = GST_MESSAGE_SRC(message);
  if (src == nullptr || GST_OBJECT_NAME(src) == nullptr)
    return "(unknown)";
  return journal_text(GST_OBJECT_NAME(src));
}

std::string error_details_line(const char *message, const char *debug)
{
  // GStreamer's debug texts break their lines on purpose; a space keeps
  // them readable on one line, and anything else is escaped.
  std::string line = "gstreamer error details: ";
  line += journal_text(message != nullptr && message[0] != '\0' ? message : "(no message)", LineBreaks::as_spaces);
  if (debug != nullptr && debug[0] != '\0')
    line += " (" + journal_text(debug, LineBreaks::as_spaces) + ")";
  return line + "\n";
}

void cb_pipeline(GstBus *, GstMessage *message, gpointer)
{
  // After shutdown has begun an ending is only a consequence of it (the
  // source's end after a failed send), and its line would name the wrong cause.
  if (quit.load())
    return;
  switch (GST_MESSAGE_TYPE(message)) {
  case GST_MESSAGE_EOS:
    request_end(EndCause::end_of_stream, "gstreamer eos from " + message_source_name(message) + "\n");
    break;
  case GST_MESSAGE_ERROR: {
    // The source's name alone leaves the journal without the cause (a
    // missing device or file, a refused format); the details line has it.
    g_autoptr(GError) error = nullptr;
    g_autofree gchar *debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    request_end(EndCause::pipeline_error, "gstreamer error from " + message_source_name(message) + "\n" +
                                              error_details_line(error != nullptr ? error->message : nullptr, debug));
    break;
  }
  default:
    break;
  }
}
