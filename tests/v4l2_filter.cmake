# Tests of the v4l2_filter unit.
