# Configuration loading: bench/bench_config.sh.
tavrel_bench(bench_config SOURCES bench_config.cpp LIBS tavrel_config)
