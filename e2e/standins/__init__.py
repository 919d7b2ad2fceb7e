"""Stand-ins of the outside model services, for end-to-end tests and benchmarks."""
