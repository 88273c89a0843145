# Tests of the overlay_foundations unit.
