#!/usr/bin/env python3
"""Bytes read and opens per source file, from a system-call trace of plexa-batch.

    strace -f -y -e trace=openat,read,pread64 -o trace.txt plexa-batch [OPTIONS] FOLDER
    python3 tools/perf/count-reads.py trace.txt

Prints, for the FLAC and the WAV sources, the bytes read from each as a multiple of its size and
the number of times each was opened, averaged over the files. What is read or opened below the
output folder (plx) does not count.
"""
import collections
import os
import re
import sys

OPEN = re.compile(r'openat\(AT_FDCWD[^,]*, "([^"]+)".*= (\d+)<')
READ = re.compile(r'(?:read|pread64)\((\d+)<([^>]+)>, .*\) = (\d+)')


def main(trace_path):
    read_bytes = collections.Counter()
    opens = collections.Counter()
    with open(trace_path, encoding="utf-8", errors="replace") as trace:
        for line in trace:
            opened = OPEN.search(line)
            if opened:
                if "/plx/" not in opened.group(1):
                    opens[os.path.realpath(opened.group(1))] += 1
                continue
            read = READ.search(line)
            if read and "/plx/" not in read.group(2):
                read_bytes[read.group(2)] += int(read.group(3))

    for ext in (".flac", ".wav", ".aif", ".aiff"):
        files = [f for f in set(read_bytes) | set(opens) if f.lower().endswith(ext) and os.path.isfile(f)]
        if not files:
            continue
        ratio = sum(read_bytes[f] / max(os.path.getsize(f), 1) for f in files) / len(files)
        per_file_opens = sum(opens[f] for f in files) / len(files)
        print(f"{ext}: {len(files)} files, bytes read = {ratio:.2f} x size, opens per file = {per_file_opens:.1f}")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
