# Scrubbing against Python's re: bench/bench_scrub.sh.
tavrel_bench(bench_scrub SOURCES bench_scrub.cpp LIBS tavrel_telemetry)
