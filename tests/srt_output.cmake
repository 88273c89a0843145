# Tests of the srt_output unit.
