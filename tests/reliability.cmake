# Reliability tests: the fault matrix of the real binary against the SRT test listener.
korvanta_add_test(fault_matrix_test fault_matrix_test.cpp TIMEOUT 90)
korvanta_use_listener(fault_matrix_test)
