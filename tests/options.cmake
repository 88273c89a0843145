# The command line parser, in-process: one table of command lines.
korvanta_add_test(options_test options_test.cpp TIMEOUT 60)
