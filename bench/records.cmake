# Record benchmarks
