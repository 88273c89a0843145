# Tests of the overlay unit.
