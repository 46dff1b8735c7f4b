// An empty source: the target that compiles the test programs' shared headers.
