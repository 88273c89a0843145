// Timestamp adjustment: the A-V delay and the PTS jitter remover, as handoff callbacks.
#include "timestamps.hpp"

#include <cstdio>

#include "lifecycle.hpp"

int av_delay = 0;

void attach_delay()
{
  fprintf(stderr, "A-V delay: %d ms\n", av_delay);
  fprintf(stderr, "Failed to get a delay element from the pipeline, not applying a delay\n");
}

void attach_ptsfixup()
{
  fprintf(stderr, "Failed to get a ptsfixup element from the pipeline, not removing PTS jitter\n");
}

void cb_delay(GstElement *, GstBuffer *, gpointer)
{
}

void cb_ptsfixup(GstElement *, GstBuffer *, gpointer)
{
}
