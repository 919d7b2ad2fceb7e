# Server benchmarks: bench_health.sh loads GET /health with wrk; it needs only
# the server binary, so there is no program to build here.
