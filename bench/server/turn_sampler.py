#!/usr/bin/env python3
"""Watches one turn of a server under load, for bench/server/spread.

turn_sampler.py PID LOG DONE_FILE: every 100 ms, the bytes written (/proc/PID/io write_bytes) by
PID and its children, and the size of LOG (a file, or a folder whose files are summed). Children
come and go (PostgreSQL's backends, Redis's rewrite child), so each is counted from when it is
first seen (from 0 if it started during the turn) to the last value read before it ended. Once
DONE_FILE exists (the load has stopped) it goes on until the total is unchanged for 2 s, so that
what the server writes after its last answer counts too, but no longer than 60 s: a server that
trickles writes for minutes (a spread checkpoint) is cut off there. Prints
"WRITTEN_BYTES LOG_AT_START LOG_LARGEST SETTLED" (SETTLED 0 when cut off).
"""
import os
import sys
import time


def children(pid):
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return found


def write_bytes(pid):
    try:
        with open(f"/proc/{pid}/io") as f:
            for line in f:
                if line.startswith("write_bytes:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def log_size(path):
    try:
        if os.path.isdir(path):
            return sum(e.stat().st_size for e in os.scandir(path) if e.is_file())
        return os.stat(path).st_size
    except OSError:
        return 0


def main():
    root, log, done = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    first, last = {}, {}
    for pid in [root] + children(root):
        value = write_bytes(pid)
        if value is not None:
            first[pid] = last[pid] = value
    log_at_start = log_largest = log_size(log)
    settled_since, settled_total, loaded_at = None, None, None
    settled = 1
    while True:
        time.sleep(0.1)
        for pid in [root] + children(root):
            value = write_bytes(pid)
            if value is not None:
                first.setdefault(pid, 0)
                last[pid] = value
        log_largest = max(log_largest, log_size(log))
        total = sum(last[p] - first[p] for p in last)
        if not os.path.exists(done):
            continue
        now = time.monotonic()
        loaded_at = loaded_at or now
        if now - loaded_at >= 60.0:
            settled = 0
            break
        if total != settled_total:
            settled_total, settled_since = total, now
        elif now - settled_since >= 2.0:
            break
    print(total, log_at_start, log_largest, settled)


main()
