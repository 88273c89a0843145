# Tests of the housekeeping unit: the 20 ms tick, the stall check and the status line, in-process.
korvanta_add_test(housekeeping_test housekeeping_test.cpp bitrate_recorder_element.cpp TIMEOUT 60)
