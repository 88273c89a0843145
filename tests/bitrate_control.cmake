# Tests of the bitrate_control unit.
