# Record tests
