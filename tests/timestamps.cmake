# Tests of the timestamps unit: the A-V delay and the PTS jitter remover.
korvanta_add_test(timestamps_test timestamps_test.cpp TIMEOUT 60)
