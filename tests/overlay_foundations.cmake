# Tests of the overlay_foundations unit.
korvanta_add_test(text_util_test text_util_test.cpp TIMEOUT 30)
korvanta_add_test(overlay_config_test overlay_config_test.cpp TIMEOUT 30)
korvanta_add_test(interfaces_test interfaces_test.cpp TIMEOUT 30)
