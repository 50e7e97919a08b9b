#!/usr/bin/env python3
# code_pages.py: which pages of a program's code (or of a library's) a run
# executes, and how many page faults they cost a fresh process.
#
# The kernel maps a file's pages around a faulting address in aligned
# windows of 64 KB (16 pages), so the code of a short-lived process costs a
# fault per window it touches, not per page. The engine keeps the functions
# of building a network by calls, reading one from a file, compiling,
# propagating, reading beliefs and deleting the domain together
# (BX_HOT_TEXT, in the hot text at the start of the code); a function on
# that path left outside it shows here as a window of its own, touched for a
# page or two.
#
# Runs the program once under callgrind (valgrind must be installed), takes
# every instruction that ran in the object, and prints
#   - the pages of code that ran and the expected number of windows (faults)
#     over the 16 positions a randomized load address can give the code
#     within a window;
#   - per window, the functions that ran there, with the pages each touched.
#
# Usage: code_pages.py [--object NAME] [--check] PROGRAM [ARGUMENTS...]
#   --object NAME  the object to look at, by file name (say, libbxapi.so.1.0.0
#                  for a program linked with the shared library); default: the
#                  program itself
#   --check        prints, after the pages and windows, the engine's functions
#                  that ran outside the hot text, and exits with 1 when there
#                  is any (0 when there is none; 77, the test drivers' code
#                  for a skipped test, when valgrind is not installed).
#                  The hot text is here all the code ahead of the C
#                  runtime's first function (_start in a program,
#                  deregister_tm_clones in a library): the linker puts the
#                  .text.hot sections there, behind only the static
#                  initializers and the code the compiler set aside as
#                  unlikely to run. The engine's functions are those whose
#                  name (demangled, without its return type and parameters)
#                  starts with bx_, _bx_ or bx:: (bx::detail); in a library
#                  given with --object, every other function counts as well
#                  (the engine's static helpers, in anonymous namespaces),
#                  except the instances of the standard library's and Boost's
#                  templates (std::, __gnu_cxx::, __cxxabiv1::, boost::),
#                  which cannot carry the mark, and the C runtime's own
#                  functions (_init, _fini, frame_dummy, the tm_clones pair,
#                  __do_global_dtors_aux). In a program, code of its own
#                  cannot be told from the engine's static helpers by name:
#                  those are checked on the library.
# For example, with BX_BENCH_NETWORKS set as for the benchmarks:
#   bench/code_pages.py build/release/bench/cold_start_bench --run alarm
#   cd build/release/examples && ../../../bench/code_pages.py --check \
#       --object libbxapi.so.1.0.0 ./diagnosis
import bisect
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

WINDOW_PAGES = 16
USAGE = "usage: code_pages.py [--object NAME] [--check] PROGRAM [ARGUMENTS...]"

# The C runtime's start-up code: its plain .text comes first in the link, so
# the linker puts it right after the grouped .text.unlikely, .text.exit,
# .text.startup and .text.hot sections. The first of these ends the hot text.
RUNTIME_FUNCTIONS = ("_start", "deregister_tm_clones", "register_tm_clones", "__do_global_dtors_aux",
                     "frame_dummy")
OTHER_RUNTIME_FUNCTIONS = ("_init", "_fini")
ALLOWED_NAMESPACES = ("std::", "__gnu_cxx::", "__cxxabiv1::", "boost::")
ENGINE_PREFIXES = ("bx_", "_bx_", "bx::")
SKIPPED = 77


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


def symbols_of(path):
    """(start, size, name) of the object's functions, by address; size 0
    where the symbol has none (the C runtime's hand-written functions)."""
    listing = subprocess.run(["nm", "-S", "-n", "-C", "--defined-only", path], capture_output=True, text=True,
                             check=True).stdout
    symbols = []
    for line in listing.splitlines():
        fields = line.split(None, 3)
        if len(fields) == 4 and fields[2] in "tTwW":
            symbols.append((int(fields[0], 16), int(fields[1], 16), fields[3]))
        elif len(fields) == 3 and fields[1] in "tTwW":
            symbols.append((int(fields[0], 16), 0, fields[2]))
    return symbols


def qualified_name(function):
    """The qualified name of a demangled function: without its return type,
    its parameters, their qualifiers and the compiler's clone suffixes."""
    name = re.sub(r"( \[clone [^]]*\])+$", "", function)
    while True:
        stripped = re.sub(r"( const| volatile| &&| &)$", "", name)
        if stripped == name:
            break
        name = stripped
    if name.endswith(")"):  # the parameter list: the last parenthesized group
        depth = 0
        for i in range(len(name) - 1, -1, -1):
            depth += {")": 1, "(": -1}.get(name[i], 0)
            if depth == 0:
                name = name[:i]
                break
    start, depth, i = 0, 0, 0
    while i < len(name):
        if name.startswith("operator", i) and depth == 0 and (i == 0 or name[i - 1] in ": "):
            return name[start:]  # an operator's symbol (<, <<, (), a type) is its own
        c = name[i]
        if c in "<([{":
            depth += 1
        elif c in ">)]}":
            depth -= 1
        elif c == " " and depth == 0:
            start = i + 1  # what came before was the return type
        i += 1
    return name[start:]


def is_engine_function(function, in_library):
    name = qualified_name(function)
    if name.startswith(ENGINE_PREFIXES):
        return True
    if not in_library or name in RUNTIME_FUNCTIONS or name in OTHER_RUNTIME_FUNCTIONS:
        return False
    return not name.startswith(ALLOWED_NAMESPACES) and function != "(no symbol)"


def main(arguments):
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # quiet when piped into head
    if arguments and arguments[0] in ("-h", "--help"):
        print(__doc__ if __doc__ else USAGE)
        sys.exit(0)
    name = None
    check = False
    while arguments and arguments[0] in ("--object", "--check"):
        if arguments[0] == "--check":
            check, arguments = True, arguments[1:]
        elif len(arguments) >= 2:
            name, arguments = arguments[1], arguments[2:]
        else:
            arguments = []
    if not arguments:
        sys.exit(USAGE)
    if not shutil.which("valgrind"):
        print("valgrind is not installed: no run to look at", file=sys.stderr)
        sys.exit(SKIPPED if check else 1)
    program = arguments[0]
    in_library = name is not None and name != os.path.basename(program)
    name = name or os.path.basename(program)
    with tempfile.TemporaryDirectory() as scratch:
        dump = os.path.join(scratch, "callgrind.out")
        ran = subprocess.run(["valgrind", "--tool=callgrind", "--dump-instr=yes", "--compress-pos=no",
                              "--compress-strings=no", "--log-file=" + os.path.join(scratch, "valgrind.log"),
                              "--callgrind-out-file=" + dump] + arguments, stdout=subprocess.DEVNULL)
        if ran.returncode != 0:
            sys.exit("%s failed under callgrind (exit status %d)" % (program, ran.returncode))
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

    symbols = symbols_of(path)
    if check:
        sys.exit(check_hot_text(addresses, symbols, in_library))
    functions = [symbol for symbol in symbols if symbol[1] > 0]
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


def check_hot_text(addresses, symbols, in_library):
    """Prints the engine's functions that ran outside the hot text; 1 when
    there is any, else 0."""
    ends = [start for start, size, function in symbols if function in RUNTIME_FUNCTIONS]
    if not ends:
        print("the C runtime's start-up functions are missing: where the hot text ends is unknown")
        return 1
    end = min(ends)
    ran = sorted(addresses)

    def has_run(start, size):
        i = bisect.bisect_left(ran, start)
        return i < len(ran) and ran[i] < start + max(size, 1)

    outside = sorted({function for start, size, function in symbols
                      if size > 0 and start >= end and is_engine_function(function, in_library) and has_run(start, size)})
    if not outside:
        print("every engine function that ran lies in the hot text (the code before 0x%x)" % end)
        return 0
    print("%d engine functions ran outside the hot text (the code before 0x%x); mark them BX_HOT_TEXT:"
          % (len(outside), end))
    for function in outside:
        print("  " + function[:160])
    return 1


if __name__ == "__main__":
    main(sys.argv[1:])
