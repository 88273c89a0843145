# The command line parser, in-process: one table of command lines.
korvanta_add_test(options_test options_test.cpp TIMEOUT 60)

# The socket group's options (-g, -m), in both builds; without groups, their refusal.
korvanta_add_test(group_options_test group_options_test.cpp TIMEOUT 60)
