#!/usr/bin/env python3
# code_pages.py: which pages of a program's code (or of a library's) a run
# executes, and how many page faults they cost a fresh process.
#
# The kernel maps a file's pages around a faulting address in aligned
# windows of 64 KB (16 pages), so the code of a short-lived process costs a
# fault per window it touches, not per page. The engine keeps the functions
# of building a network by calls, compiling, propagating, reading beliefs
# and deleting the domain together (BX_HOT_TEXT, in the hot text at the
# start of the code); a function on that path left outside it shows here as
# a window of its own, touched for a page or two.
#
# Runs the program once under callgrind (valgrind must be installed), takes
# every instruction that ran in the object, and prints
#   - the pages of code that ran and the expected number of windows (faults)
#     over the 16 positions a randomized load address can give the code
#     within a window;
#   - per window, the functions that ran there, with the pages each touched.
#
# Usage: code_pages.py [--object NAME] PROGRAM [ARGUMENTS...]
#   --object NAME  the object to look at, by file name (say, libbxapi.so.1.0.0
#                  for a program linked with the shared library); default: the
#                  program itself
# For example, with BX_BENCH_NETWORKS set as for the benchmarks:
#   bench/code_pages.py build/release/bench/cold_start_bench --run alarm
import os
import signal
import subprocess
import sys
import tempfile

WINDOW_PAGES = 16


def executed_addresses(dump, name):
    """Addresses of the instructions of object `name` that ran, from a
    callgrind dump written with --dump-instr=yes --compress-pos=no
    --compress-strings=no."""
    addresses = set()
    current = None
    call_line = False
    with open(dump) as lines:
        for line in lines:
            if line.startswith("ob="):
                current = os.path.basename(line[3:].strip())
            elif line.startswith("calls="):
                call_line = True  # the next line is the call's, not a cost of its own
            elif line.startswith("0x"):
                if call_line:
                    call_line = False
                    continue
                fields = line.split()
                if current == name and len(fields) > 2 and int(fields[2]) > 0:
                    addresses.add(int(fields[0], 16))
    return addresses


def functions_of(path):
    """(start, size, name) of the object's functions, by address."""
    listing = subprocess.run(["nm", "-S", "-n", "-C", "--defined-only", path], capture_output=True, text=True,
                             check=True).stdout
    functions = []
    for line in listing.splitlines():
        fields = line.split(None, 3)
        if len(fields) == 4 and fields[2] in "tTwW":
            functions.append((int(fields[0], 16), int(fields[1], 16), fields[3]))
    return functions


def main(arguments):
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # quiet when piped into head
    name = None
    if len(arguments) >= 2 and arguments[0] == "--object":
        name, arguments = arguments[1], arguments[2:]
    if not arguments:
        sys.exit("usage: code_pages.py [--object NAME] PROGRAM [ARGUMENTS...]")
    program = arguments[0]
    name = name or os.path.basename(program)
    with tempfile.TemporaryDirectory() as scratch:
        dump = os.path.join(scratch, "callgrind.out")
        subprocess.run(["valgrind", "--tool=callgrind", "--dump-instr=yes", "--compress-pos=no",
                        "--compress-strings=no", "--callgrind-out-file=" + dump] + arguments,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        addresses = executed_addresses(dump, name)
        path = None
        with open(dump) as lines:
            for line in lines:
                if line.startswith("ob=") and os.path.basename(line[3:].strip()) == name:
                    path = line[3:].strip()
                    break
    if not addresses or not path:
        sys.exit("no code of %s ran" % name)
    pages = {a >> 12 for a in addresses}
    windows = sum(len({(p + shift) // WINDOW_PAGES for p in pages}) for shift in range(WINDOW_PAGES))
    print("%s: %d pages of code ran, %.2f windows of %d pages (faults) expected"
          % (name, len(pages), windows / WINDOW_PAGES, WINDOW_PAGES))

    functions = functions_of(path)
    touched = {}
    for a in addresses:
        low, high = 0, len(functions)
        while low < high:  # the last function starting at or before a
            middle = (low + high) // 2
            if functions[middle][0] <= a:
                low = middle + 1
            else:
                high = middle
        start, size, function = functions[low - 1] if low else (0, 0, "")
        if not start <= a < start + size:
            start, function = a >> 12 << 12, "(no symbol)"
        touched.setdefault((start, function), set()).add(a >> 12)
    window = None
    for (start, function), its_pages in sorted(touched.items()):
        here = (start >> 12) // WINDOW_PAGES
        if here != window:
            window = here
            print("window at 0x%x" % (here * WINDOW_PAGES << 12))
        print("  %2d  %s" % (len(its_pages), function[:160]))


if __name__ == "__main__":
    main(sys.argv[1:])
