# Tests of the timestamps unit.
