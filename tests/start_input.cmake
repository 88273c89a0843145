# The start-up input readers: regular files only, capped; the stream ID file; the pipeline
# file and its echo; the destination address.
korvanta_add_test(start_input_test start_input_test.cpp TIMEOUT 60)

# What start-up refuses, through the real binary: the line, the status and the time it takes.
korvanta_add_test(start_refusal_test start_refusal_test.cpp TIMEOUT 180)
# What a run needs of the machine: the open-file limit and the tightest pids limit of the cgroup tree.
korvanta_add_test(run_limits_test run_limits_test.cpp TIMEOUT 30)
# Start-up under a task limit: a thread that cannot start ends the run with the step's line.
korvanta_add_test(startup_bound_test startup_bound_test.cpp TIMEOUT 90)
# The parsed pipeline's shape: adopted into a pipeline, refused only when it can never run.
korvanta_add_test(pipeline_shape_test pipeline_shape_test.cpp TIMEOUT 60)
korvanta_use_listener(startup_bound_test)
