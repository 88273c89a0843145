// The shape of the parsed pipeline: what the parser's result becomes, and descriptions that can never run.
#include "pipeline_shape.hpp"

#include <vector>

#include <gst/base/gstbasesrc.h>

#include "text_util.hpp"

GstElement *adopt_parsed(GstElement *parsed, const GError *error)
{
  if (parsed == nullptr || GST_IS_PIPELINE(parsed))
    return parsed;
  if (error != nullptr) {
    gst_object_unref(parsed);
    return nullptr;
  }
  GstElement *pipeline = gst_pipeline_new(nullptr);
  gst_bin_add(GST_BIN(pipeline), parsed);
  return pipeline;
}

// The description's own grouping, which has no pads of its own but ghosts.
static bool is_plain_bin(GstElement *element)
{
  GType type = G_OBJECT_TYPE(element);
  return type == GST_TYPE_BIN || type == GST_TYPE_PIPELINE;
}

// Every element of the pipeline, at any depth, with a reference each.
static std::vector<GstElement *> all_elements(GstElement *pipeline)
{
  std::vector<GstElement *> elements;
  g_autoptr(GstIterator) it = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  for (bool done = false; !done;) {
    switch (gst_iterator_next(it, &item)) {
    case GST_ITERATOR_OK:
      elements.push_back(GST_ELEMENT(g_value_dup_object(&item)));
      g_value_reset(&item);
      break;
    case GST_ITERATOR_RESYNC:
      for (GstElement *e : elements)
        gst_object_unref(e);
      elements.clear();
      gst_iterator_resync(it);
      break;
    default:
      done = true;
    }
  }
  g_value_unset(&item);
  return elements;
}

// One that data can start from: nothing goes into it (yet).
static bool can_produce(GstElement *element)
{
  return element->numsinkpads == 0;
}

static bool has_sometimes_source_template(GstElement *element)
{
  for (const GList *t = gst_element_class_get_pad_template_list(GST_ELEMENT_GET_CLASS(element)); t != nullptr;
       t = t->next) {
    auto *templ = static_cast<GstPadTemplate *>(t->data);
    if (GST_PAD_TEMPLATE_DIRECTION(templ) == GST_PAD_SRC && GST_PAD_TEMPLATE_PRESENCE(templ) == GST_PAD_SOMETIMES)
      return true;
  }
  return false;
}

// Deeper than any description nests; beyond it a path counts as fed.
constexpr int kMaxUpstreamSteps = 256;

// The real pad behind pad, through ghost pads; nullptr for a ghost pad without target (yet).
static GstPad *real_pad(GstPad *pad)
{
  GstPad *real = GST_PAD(gst_object_ref(pad));
  for (int i = 0; i < kMaxUpstreamSteps && real != nullptr && GST_IS_GHOST_PAD(real); ++i) {
    GstPad *target = gst_ghost_pad_get_target(GST_GHOST_PAD(real));
    gst_object_unref(real);
    real = target;
  }
  return real;
}

static bool element_fed(GstElement *element, int steps);

// A sink with async=false never holds the pipeline's preroll, fed or not.
static bool holds_preroll(GstElement *sink)
{
  GParamSpec *async = g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "async");
  if (async == nullptr || G_PARAM_SPEC_VALUE_TYPE(async) != G_TYPE_BOOLEAN)
    return true;
  gboolean value = TRUE;
  g_object_get(sink, "async", &value, nullptr);
  return value != FALSE;
}

// Whether data from an element that can produce it can reach the sink pad.
static bool pad_fed(GstPad *sink_pad, int steps)
{
  if (steps > kMaxUpstreamSteps)
    return true;
  g_autoptr(GstPad) peer = gst_pad_get_peer(sink_pad);
  if (peer == nullptr)
    return false;
  g_autoptr(GstPad) source_pad = real_pad(peer);
  // A bin that builds itself (autovideoconvert, subtitleoverlay) gives its
  // ghost pad a target only on the way to READY: judged then, not now.
  if (source_pad == nullptr)
    return true;
  g_autoptr(GstElement) upstream = gst_pad_get_parent_element(source_pad);
  return upstream == nullptr || element_fed(upstream, steps + 1);
}

static bool element_fed(GstElement *element, int steps)
{
  if (can_produce(element))
    return true;
  bool fed = false;
  GST_OBJECT_LOCK(element);
  std::vector<GstPad *> pads;
  for (GList *p = element->sinkpads; p != nullptr; p = p->next)
    pads.push_back(GST_PAD(gst_object_ref(p->data)));
  GST_OBJECT_UNLOCK(element);
  for (GstPad *pad : pads) {
    fed = fed || pad_fed(pad, steps);
    gst_object_unref(pad);
  }
  return fed;
}

std::string pipeline_never_runs(GstElement *pipeline)
{
  if (pipeline == nullptr || !GST_IS_BIN(pipeline))
    return "";
  std::vector<GstElement *> elements = all_elements(pipeline);
  bool producer = false;
  bool links_later = false;
  bool all_sources_prerolling = true;
  for (GstElement *e : elements) {
    if (is_plain_bin(e))
      continue;
    links_later = links_later || has_sometimes_source_template(e);
    if (can_produce(e)) {
      producer = true;
      if (!GST_IS_BASE_SRC(e) || gst_base_src_is_live(GST_BASE_SRC(e)))
        all_sources_prerolling = false;
    }
  }
  std::string fault;
  if (!producer) {
    fault = "The pipeline has no source element, nothing can produce data, exiting\n";
  } else if (!links_later && all_sources_prerolling) {
    for (GstElement *e : elements) {
      if (GST_IS_BIN(e) || !GST_OBJECT_FLAG_IS_SET(e, GST_ELEMENT_FLAG_SINK) || !holds_preroll(e) ||
          element_fed(e, 0))
        continue;
      fault = "The pipeline can never start: no source feeds its sink " + journal_text(GST_OBJECT_NAME(e)) +
              ", exiting\n";
      break;
    }
  }
  for (GstElement *e : elements)
    gst_object_unref(e);
  return fault;
}
