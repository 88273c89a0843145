// Test-only element "bitraterecorder": a pass-through with a "bitrate" property that logs every write.
//
// Each write of "bitrate" appends the value and a newline to the file named
// by "log" (when set), so a test can read from outside the process what the
// program wrote and in which order. Built as a plug-in for GST_PLUGIN_PATH and
// also registered statically by the unit tests.
#include "bitrate_recorder_element.hpp"

#include <cstdio>

#include <gst/base/gstbasetransform.h>

// Turns property writes into a trace that outlives the call. A bitrate write lands in
// bitrate_recorder_set_property, which updates the instance and then hands the value to
// append_to_log, while buffers flow through untouched and play no part in the recording. The log
// path has to be set before the first bitrate write that should reach the file. Static
// registration and the plug-in build share plugin_init.
struct BitrateRecorder {
  GstBaseTransform parent;
  guint bitrate;
  gchar *log;
  guint writes;
};

struct BitrateRecorderClass {
  GstBaseTransformClass parent_class;
};

G_DEFINE_TYPE(BitrateRecorder, bitrate_recorder, GST_TYPE_BASE_TRANSFORM)

enum { PROP_0, PROP_BITRATE, PROP_LOG, PROP_WRITES };

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
static GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

static void append_to_log(const gchar *path, guint value)
{
  if (path == nullptr)
    return;
  // Append mode creates a missing file and keeps earlier lines. Closing after one line flushes it,
  // so another process can read the value once the property write returns: writes of 500 and then
  // 800 leave two lines in that order. If the file can't be opened, the value is still stored and
  // counted.
  FILE *f = fopen(path, "a");
  if (f == nullptr)
    return;
  fprintf(f, "%u\n", value);
  fclose(f);
}

static void bitrate_recorder_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
  auto *self = reinterpret_cast<BitrateRecorder *>(object);
  switch (id) {
  case PROP_BITRATE:
    self->bitrate = g_value_get_uint(value);
    // Counting doesn't depend on the log, so a repeated value or a write with no log set still
    // raises the count.
    self->writes++;
    append_to_log(self->log, self->bitrate);
    break;
  case PROP_LOG:
    // The GValue keeps ownership of its own string, hence the duplicate. Writing null frees the
    // old path and stops logging.
    g_free(self->log);
    self->log = g_value_dup_string(value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void bitrate_recorder_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  auto *self = reinterpret_cast<BitrateRecorder *>(object);
  switch (id) {
  case PROP_BITRATE: g_value_set_uint(value, self->bitrate); break;
  case PROP_LOG: g_value_set_string(value, self->log); break;
  case PROP_WRITES: g_value_set_uint(value, self->writes); break;
  default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void bitrate_recorder_finalize(GObject *object)
{
  // g_free accepts null, so an element without a log needs no check. The parent's finalize runs
  // last, after this type has released its own data.
  g_free(reinterpret_cast<BitrateRecorder *>(object)->log);
  G_OBJECT_CLASS(bitrate_recorder_parent_class)->finalize(object);
}

static GstFlowReturn bitrate_recorder_transform_ip(GstBaseTransform *, GstBuffer *)
{
  return GST_FLOW_OK;
}

static void bitrate_recorder_class_init(BitrateRecorderClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  gobject_class->set_property = bitrate_recorder_set_property;
  gobject_class->get_property = bitrate_recorder_get_property;
  gobject_class->finalize = bitrate_recorder_finalize;

  // There is no construct flag, so GObject doesn't write the default at creation; a new element
  // starts with zero writes and logs nothing.
  g_object_class_install_property(
      gobject_class, PROP_BITRATE,
      g_param_spec_uint("bitrate", "Bitrate", "Recorded on every write", 0, G_MAXUINT, 0,
                        static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      gobject_class, PROP_LOG,
      g_param_spec_string("log", "Log", "File that every bitrate write is appended to", nullptr,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      gobject_class, PROP_WRITES,
      g_param_spec_uint("writes", "Writes", "Number of bitrate writes so far", 0, G_MAXUINT, 0,
                        static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));

  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  // GstBaseTransform builds its pads from class templates named sink and src, so both names must
  // stay as they are.
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  // It stands in for an encoder, so its class says so: korvanta drives the
  // bitrate of nothing else.
  gst_element_class_set_static_metadata(element_class, "Bitrate recorder", "Codec/Encoder/Video",
                                        "Pass-through that records writes of its bitrate property",
                                        "korvanta tests");

  GstBaseTransformClass *transform_class = GST_BASE_TRANSFORM_CLASS(klass);
  transform_class->transform_ip = bitrate_recorder_transform_ip;
  transform_class->passthrough_on_same_caps = TRUE;
}

static void bitrate_recorder_init(BitrateRecorder *self)
{
  self->bitrate = 0;
  self->log = nullptr;
  self->writes = 0;
  gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), TRUE);
}

static gboolean plugin_init(GstPlugin *plugin)
{
  // Rank none keeps autoplugging from picking the element; a pipeline has to ask for it by name.
  return gst_element_register(plugin, "bitraterecorder", GST_RANK_NONE, bitrate_recorder_get_type());
}

// Once per process: a second registration replaces the factory, and the
// elements made before it are left pointing at the freed one.
gboolean bitrate_recorder_register_static()
{
  static const gboolean registered = gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "bitraterecorder",
                                    "Records bitrate writes", plugin_init, "1.0", "LGPL", "korvanta",
                                    "korvanta", "https://localhost/");
  return registered;
}

#ifdef KORVANTA_RECORDER_PLUGIN
#define PACKAGE "korvanta"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, bitraterecorder, "Records bitrate writes",
                  plugin_init, "1.0", "LGPL", "korvanta", "https://localhost/")
#endif
