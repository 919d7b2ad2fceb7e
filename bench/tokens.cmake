# Token counting throughput; bench_tokens.sh compares it with tiktoken.
tavrel_bench(bench_tokens SOURCES bench_tokens.cpp LIBS tavrel_tokens)
