# The sequence matcher against CPython's difflib: bench/bench_diff.sh.
tavrel_bench(bench_diff SOURCES bench_diff.cpp LIBS tavrel_diff)
