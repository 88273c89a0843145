# Tests of the overlay_foundations unit.
korvanta_add_test(text_util_test text_util_test.cpp TIMEOUT 30)
