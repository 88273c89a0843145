# Tests of the overlay_config unit.
korvanta_add_test(overlay_config_test overlay_config_test.cpp TIMEOUT 30)
