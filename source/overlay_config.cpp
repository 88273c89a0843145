// Settings of the network overlay and the reader of its configuration file.
#include "overlay_config.hpp"

// settings
int net_overlay_layout = 0;
int net_overlay_value_mode = 0;
int net_overlay_position = 0;
uint64_t net_overlay_update_ms = 2000;
char net_overlay_total_label[32] = "Gesamt";
double net_overlay_total_red = 0.72, net_overlay_total_green = 0.76, net_overlay_total_blue = 0.82;
double net_overlay_text_red = 0.93, net_overlay_text_green = 0.95, net_overlay_text_blue = 0.98;
int net_overlay_show_total = 1;
int net_overlay_show_total_values = 1;
int net_overlay_show_temperature = 1;
double net_overlay_inner_opacity = 0.4;

void parse_boolean(const char *, int *)
{
}

void load_net_overlay_config(const char *)
{
}
