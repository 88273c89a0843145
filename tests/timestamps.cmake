# Tests of the timestamps unit: the A-V delay and the PTS jitter remover.
korvanta_add_test(timestamps_test timestamps_test.cpp TIMEOUT 60)
korvanta_add_test(timestamps_process_test timestamps_process_test.cpp TIMEOUT 120)
