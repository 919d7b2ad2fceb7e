"""A process's memory as Linux reports it, for the benchmarks' scripts."""


def rss_mb(pid, field="VmRSS"):
    """`field` of /proc/PID/status (VmRSS, or VmHWM for the peak) in MiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise RuntimeError(field + " not found")
