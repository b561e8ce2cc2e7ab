"""The fault runner behind scripts/mutants.sh: hand-made faults against the test suite, each in
a slot of its own (a private copy of the tree, its build trees, an Xvfb and Wine prefixes)."""
