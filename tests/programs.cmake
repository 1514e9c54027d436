# Programs built on the freestanding platform layer, for the tests.
