// Looking up the elements of the pipeline by the names the launch description gave them.
#include "element_lookup.hpp"

GstElement *find_element(GstElement *pipeline, const char *name)
{
  if (pipeline == nullptr || !GST_IS_BIN(pipeline))
    return nullptr;
  return gst_bin_get_by_name(GST_BIN(pipeline), name);
}
