# Tests of the text_util unit.
korvanta_add_test(text_util_test text_util_test.cpp TIMEOUT 30)
