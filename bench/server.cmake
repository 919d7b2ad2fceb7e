# Benchmark fragment: filled in by its owner.
