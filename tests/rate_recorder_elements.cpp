// Test-only encoders that take their rate the hardware encoders' ways: "bpsrecorder" (bps, bps-min, bps-max) and "ctrlsrecorder" (extra-controls).
//
// Both are pass-throughs with no "bitrate" property. bpsrecorder has the
// property set of Rockchip's MPP encoders ("bps", "bps-min", "bps-max",
// guint, 0 for "derive it"), ctrlsrecorder the "extra-controls" structure
// of the V4L2 memory-to-memory encoders. Each write that the element takes
// appends one line to the file named by "log": "NAME VALUE" for bpsrecorder,
// the structure as text for ctrlsrecorder. bpsrecorder ignores a "bps"
// above "refuse-above" (0: none), as an element that refuses a write does.
// Built as a plug-in for GST_PLUGIN_PATH and registered statically by unit tests.
#include "rate_recorder_elements.hpp"

#include <cstdio>

#include <gst/base/gstbasetransform.h>

namespace {

// Defines two GStreamer elements that let buffers through unchanged and leave a trace of the rate
// settings they are given. A property write reaches the type's set_property, which stores the
// value in the instance and hands a text line to append_line. The class_init functions wire the
// accessors and properties and share init_recorder_class for pads and metadata; the instance init
// functions switch pass-through on. plugin_init registers both types, whether called through
// static registration or the plug-in entry point. The "log" property has to be set before the
// writes that should be recorded.
GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

// Opens and closes the file for each line, so a reader in another process sees the line as soon as
// the property write returns. Without a path, or when the file can't be opened, the line is
// dropped and the property write still stands.
void append_line(const gchar *path, const gchar *line)
{
  if (path == nullptr)
    return;
  FILE *f = fopen(path, "a");
  if (f == nullptr)
    return;
  fprintf(f, "%s\n", line);
  fclose(f);
}

// Returning GST_FLOW_OK without touching the buffer lets the base class push it downstream as it
// came.
GstFlowReturn passthrough(GstBaseTransform *, GstBuffer *)
{
  return GST_FLOW_OK;
}

// What both classes share: pads, the encoder's class, pass-through.
void init_recorder_class(gpointer klass, const char *longname)
{
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  // It stands in for an encoder, so its class says so: korvanta drives the
  // rate of nothing else.
  gst_element_class_set_static_metadata(element_class, longname, "Codec/Encoder/Video",
                                        "Pass-through that records writes of its rate", "korvanta tests");
  GstBaseTransformClass *transform_class = GST_BASE_TRANSFORM_CLASS(klass);
  transform_class->transform_ip = passthrough;
  // Equal input and output caps put the base class in pass-through after negotiation, in line with
  // what the instance init functions set.
  transform_class->passthrough_on_same_caps = TRUE;
}

// G_PARAM_STATIC_STRINGS makes GObject keep the string pointers instead of copying them, so names
// and blurbs must outlive the class; literals do.
GParamFlags kReadWrite = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);

} // namespace

// ---- bpsrecorder

struct BpsRecorder {
  // The parent has to be the first member, because GObject and the casts below use one pointer for
  // both types.
  GstBaseTransform parent;
  // GObject zero-fills a new instance, which matches the property defaults of 0 and a null log.
  guint bps, bps_min, bps_max, refuse_above;
  gchar *log;
};

struct BpsRecorderClass {
  GstBaseTransformClass parent_class;
};

// Generates bps_recorder_get_type and bps_recorder_parent_class, and binds bps_recorder_class_init
// and bps_recorder_init by name, so these must be renamed together.
G_DEFINE_TYPE(BpsRecorder, bps_recorder, GST_TYPE_BASE_TRANSFORM)

enum { PROP_BPS = 1, PROP_BPS_MIN, PROP_BPS_MAX, PROP_REFUSE_ABOVE, PROP_BPS_LOG };

static void bps_recorder_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
  auto *self = reinterpret_cast<BpsRecorder *>(object);
  // Stays null except for the three rates; the other cases return, so the shared store and log
  // step after the switch runs for rates alone.
  guint *field = nullptr;
  switch (id) {
  case PROP_BPS:
    // With refuse_above at 5000000, a bps of 6000000 returns here: the old value still reads back
    // and no line is logged, while exactly 5000000 is taken. The minimum and maximum are not held
    // to this limit.
    if (self->refuse_above != 0 && g_value_get_uint(value) > self->refuse_above)
      return;
    field = &self->bps;
    break;
  case PROP_BPS_MIN: field = &self->bps_min; break;
  case PROP_BPS_MAX: field = &self->bps_max; break;
  case PROP_REFUSE_ABOVE: self->refuse_above = g_value_get_uint(value); return;
  case PROP_BPS_LOG:
    g_free(self->log);
    self->log = g_value_dup_string(value);
    return;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    // Must return, since field is still null here.
    return;
  }
  *field = g_value_get_uint(value);
  // The name comes from the property itself, so setting bps-min to 800000 logs "bps-min 800000".
  // Repeating an unchanged value logs another line.
  g_autofree gchar *line = g_strdup_printf("%s %u", g_param_spec_get_name(pspec), *field);
  append_line(self->log, line);
}

static void bps_recorder_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  auto *self = reinterpret_cast<BpsRecorder *>(object);
  switch (id) {
  case PROP_BPS: g_value_set_uint(value, self->bps); break;
  case PROP_BPS_MIN: g_value_set_uint(value, self->bps_min); break;
  case PROP_BPS_MAX: g_value_set_uint(value, self->bps_max); break;
  case PROP_REFUSE_ABOVE: g_value_set_uint(value, self->refuse_above); break;
  case PROP_BPS_LOG: g_value_set_string(value, self->log); break;
  default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void bps_recorder_finalize(GObject *object)
{
  g_free(reinterpret_cast<BpsRecorder *>(object)->log);
  // Chaining up comes last, as the parent's finalize ends the instance's life.
  G_OBJECT_CLASS(bps_recorder_parent_class)->finalize(object);
}

static void bps_recorder_class_init(BpsRecorderClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  gobject_class->set_property = bps_recorder_set_property;
  gobject_class->get_property = bps_recorder_get_property;
  gobject_class->finalize = bps_recorder_finalize;
  auto rate = [](const char *name, const char *blurb) {
    // GObject checks the range before calling set_property, so a value above G_MAXINT is neither
    // stored nor logged. The extra flag declares that the rate may change while the pipeline is
    // playing.
    return g_param_spec_uint(name, name, blurb, 0, G_MAXINT, 0,
                             static_cast<GParamFlags>(kReadWrite | GST_PARAM_MUTABLE_PLAYING));
  };
  g_object_class_install_property(gobject_class, PROP_BPS, rate("bps", "Target BPS (0 = auto calculate)"));
  g_object_class_install_property(gobject_class, PROP_BPS_MIN, rate("bps-min", "Min BPS (0 = auto calculate)"));
  g_object_class_install_property(gobject_class, PROP_BPS_MAX, rate("bps-max", "Max BPS (0 = auto calculate)"));
  g_object_class_install_property(
      gobject_class, PROP_REFUSE_ABOVE,
      g_param_spec_uint("refuse-above", "Refuse above", "A bps above this is ignored (0: none)", 0, G_MAXUINT, 0,
                        kReadWrite));
  g_object_class_install_property(gobject_class, PROP_BPS_LOG,
                                  g_param_spec_string("log", "Log", "File that every write is appended to", nullptr,
                                                      kReadWrite));
  init_recorder_class(klass, "BPS recorder");
}

static void bps_recorder_init(BpsRecorder *self)
{
  gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), TRUE);
}

// ---- ctrlsrecorder

struct CtrlsRecorder {
  GstBaseTransform parent;
  // Owned by the element: a private copy of the last structure written, or null.
  GstStructure *controls;
  gchar *log;
};

struct CtrlsRecorderClass {
  GstBaseTransformClass parent_class;
};

// Same naming contract as for the other type, with the ctrls_recorder prefix.
G_DEFINE_TYPE(CtrlsRecorder, ctrls_recorder, GST_TYPE_BASE_TRANSFORM)

enum { PROP_CONTROLS = 1, PROP_CONTROLS_LOG };

static void ctrls_recorder_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
  auto *self = reinterpret_cast<CtrlsRecorder *>(object);
  switch (id) {
  // The braces give line a scope of its own; without them the later case labels would jump past
  // its initialisation, which C++ rejects.
  case PROP_CONTROLS: {
    if (self->controls != nullptr)
      gst_structure_free(self->controls);
    const GstStructure *s = gst_value_get_structure(value);
    // The GValue keeps its own structure, so the element takes a copy. A null structure clears the
    // stored one and is still logged, as "(none)".
    self->controls = s != nullptr ? gst_structure_copy(s) : nullptr;
    g_autofree gchar *line = s != nullptr ? gst_structure_to_string(s) : g_strdup("(none)");
    append_line(self->log, line);
    break;
  }
  case PROP_CONTROLS_LOG:
    g_free(self->log);
    self->log = g_value_dup_string(value);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void ctrls_recorder_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  auto *self = reinterpret_cast<CtrlsRecorder *>(object);
  switch (id) {
  case PROP_CONTROLS: gst_value_set_structure(value, self->controls); break;
  case PROP_CONTROLS_LOG: g_value_set_string(value, self->log); break;
  default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void ctrls_recorder_finalize(GObject *object)
{
  auto *self = reinterpret_cast<CtrlsRecorder *>(object);
  // gst_structure_free expects a real structure, unlike g_free, which accepts null.
  if (self->controls != nullptr)
    gst_structure_free(self->controls);
  g_free(self->log);
  G_OBJECT_CLASS(ctrls_recorder_parent_class)->finalize(object);
}

static void ctrls_recorder_class_init(CtrlsRecorderClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
  gobject_class->set_property = ctrls_recorder_set_property;
  gobject_class->get_property = ctrls_recorder_get_property;
  gobject_class->finalize = ctrls_recorder_finalize;
  g_object_class_install_property(gobject_class, PROP_CONTROLS,
                                  g_param_spec_boxed("extra-controls", "Extra Controls",
                                                     "Extra v4l2 controls (CIDs) for the device", GST_TYPE_STRUCTURE,
                                                     kReadWrite));
  g_object_class_install_property(gobject_class, PROP_CONTROLS_LOG,
                                  g_param_spec_string("log", "Log", "File that every write is appended to", nullptr,
                                                      kReadWrite));
  init_recorder_class(klass, "Controls recorder");
}

static void ctrls_recorder_init(CtrlsRecorder *self)
{
  gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), TRUE);
}

static gboolean plugin_init(GstPlugin *plugin)
{
  // The second type is registered only if the first succeeds, and a FALSE from either makes the
  // plug-in fail to load. GST_RANK_NONE keeps the elements out of automatic selection, so a
  // pipeline has to name them.
  return gst_element_register(plugin, "bpsrecorder", GST_RANK_NONE, bps_recorder_get_type()) &&
         gst_element_register(plugin, "ctrlsrecorder", GST_RANK_NONE, ctrls_recorder_get_type());
}

// Once per process: a second registration replaces the factories, and the
// elements made before it are left pointing at the freed ones.
gboolean rate_recorders_register_static()
{
  // The static's initialiser runs on the first call only, even with several threads, and later
  // calls return the same result, a failure included. GStreamer must be initialised before that
  // first call.
  static const gboolean registered =
      gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "raterecorders", "Records rate writes",
                                 plugin_init, "1.0", "LGPL", "korvanta", "korvanta", "https://localhost/");
  return registered;
}

#ifdef KORVANTA_RECORDER_PLUGIN
#define PACKAGE "korvanta"
// The bare name raterecorders becomes part of the exported symbol, which GStreamer derives from
// the module's file name, so the two have to agree.
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, raterecorders, "Records rate writes", plugin_init, "1.0",
                  "LGPL", "korvanta", "https://localhost/")
#endif
