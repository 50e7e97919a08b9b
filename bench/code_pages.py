#!/usr/bin/env python3
# code_pages.py: which pages of a program's code (or of a library's) a run
# executes, and how many page faults they cost a fresh process.
#
# The kernel maps a file's pages around a faulting address in aligned
# windows of 64 KB (16 pages), so the code of a short-lived process costs a
# fault per window it touches, not per page. The engine keeps the functions
# of building a network by calls, reading one from a file, compiling,
# propagating, reading beliefs and deleting the domain together (BX_HOT_TEXT,
# in the hot text, which the linker gathers); a function on that path left
# outside it shows here as a window of its own, touched for a page or two.
#
# Runs the program once under callgrind (valgrind must be installed), takes
# every instruction that ran in the object, and prints
#   - the pages of code that ran and the expected number of windows (faults)
#     over the 16 positions a randomized load address can give the code
#     within a window;
#   - per window, the functions that ran there, with the pages each touched.
# Code that valgrind takes for no object's (that of an executable section
# other than .text, as lld makes the hot text with -z
# keep-text-section-prefix) is put back in the object by the names that
# valgrind gives its functions.
#
# Usage: code_pages.py [--object NAME] [--check --marked PATHS [--unverified COMPILER]]
#                      PROGRAM [ARGUMENTS...]
#   --object NAME   the object to look at, by file name (say, libbxapi.so.1.0.0
#                   for a program linked with the shared library); default: the
#                   program itself
#   --check         prints, after the pages and windows, the engine's functions
#                   that ran outside the hot text, and exits with 1 when there
#                   is any (0 when there is none; 77, the test drivers' code
#                   for a skipped test, when valgrind is not installed, the
#                   link did not gather the hot text, or the program itself
#                   exits with 77, as cold_start_bench --run does when a
#                   network it names is not found).
#   --marked PATHS  with --check: the engine's object files that the object
#                   was linked from (files, archives or directories holding
#                   them, separated by ':'). The functions that they place in
#                   the hot text's section (BX_HOT_TEXT) make the hot text:
#                   the stretch of the object's code where they lie together
#                   (GNU ld and gold gather their sections ahead of the rest
#                   of the code; lld does with -z keep-text-section-prefix,
#                   in a section of their own). Where the longest such
#                   stretch holds fewer than half of them, the link did not
#                   gather them, and there is nothing to check.
#   --unverified COMPILER
#                   with --check: the objects were compiled by COMPILER, for
#                   which the marks are not verified (compilers differ in
#                   what they inline, so a function that one inlines into a
#                   marked caller another keeps out of line). The engine's
#                   functions that ran outside the hot text are listed as
#                   without it, and the check skips (77) saying so instead of
#                   failing.
# A program, object or tool (nm, objdump) that is missing ends the run with
# 1 and a message saying so.
# The check fails when the object holds none of the marked functions (a
# program linked with the shared library, looked at without --object), and
# when the run executed fewer than 10 of the engine's functions in it (it did
# none of the engine's work there): a run that shows no engine code has
# nothing to check.
# The engine's functions are those whose name (demangled, without its return
# type and parameters) starts with bx_, _bx_ or bx:: (bx::detail); in a
# library given with --object, every other function counts as well (the
# engine's static helpers, in anonymous namespaces), except those that cannot
# carry the mark: the instances of the standard library's and Boost's
# templates (std::, __gnu_cxx::, __cxxabiv1::, boost::), the static
# initializers, the C runtime's own functions (_init, _fini, frame_dummy, the
# tm_clones pair, __do_global_dtors_aux; __do_init and __do_fini of another C
# runtime's crtbegin), and the parts of a function that the compiler set
# aside as unlikely to run ([clone .cold]). In a program, code of its own
# cannot be told from the engine's static helpers by name: those are checked
# on the library.
# For example, with BX_BENCH_NETWORKS set as for the benchmarks:
#   bench/code_pages.py build/release/bench/cold_start_bench --run alarm
#   cd build/release/examples && ../../../bench/code_pages.py --check \
#       --marked ../CMakeFiles/engine_double.dir --object libbxapi.so.1.0.0 ./diagnosis
import bisect
import collections
import itertools
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

WINDOW_PAGES = 16
USAGE = ("usage: code_pages.py [--object NAME] [--check --marked PATHS [--unverified COMPILER]] "
         "PROGRAM [ARGUMENTS...]")

HOT_SECTION = ".text.hot.bx"
# The C runtime's own functions, in a library (crtbegin's, crtend's, crti's).
RUNTIME_FUNCTIONS = ("_init", "_fini", "deregister_tm_clones", "register_tm_clones", "__do_global_dtors_aux",
                     "frame_dummy", "__do_init", "__do_fini")
ALLOWED_NAMESPACES = ("std::", "__gnu_cxx::", "__cxxabiv1::", "boost::")
ENGINE_PREFIXES = ("bx_", "_bx_", "bx::")
# Fewer engine functions than this in a run: it did none of the engine's
# work in the object (a program that only loads the library, or the wrong
# object).
MINIMUM_ENGINE_FUNCTIONS = 10
SKIPPED = 77


def executed_addresses(dump, name):
    """Addresses of the instructions of object `name` that ran, and of those
    that ran in no object (ob=???) by the function valgrind names them for,
    from a callgrind dump written with --dump-instr=yes --compress-pos=no
    --compress-strings=no."""
    addresses = set()
    nowhere = {}
    current = function = None
    call_line = False
    with open(dump) as lines:
        for line in lines:
            if line.startswith("ob="):
                current = os.path.basename(line[3:].strip())
            elif line.startswith("fn="):
                function = line[3:].strip()
            elif line.startswith("calls="):
                call_line = True  # the next line is the call's, not a cost of its own
            elif line.startswith("0x"):
                if call_line:
                    call_line = False
                    continue
                fields = line.split()
                if len(fields) > 2 and int(fields[2]) > 0:
                    if current == name:
                        addresses.add(int(fields[0], 16))
                    elif current == "???":
                        nowhere.setdefault(function, set()).add(int(fields[0], 16))
    return addresses, nowhere


def placed_back(nowhere, symbols):
    """The addresses in the object of the code that valgrind put in no
    object: the code of an executable section other than .text (as lld
    makes the hot text with -z keep-text-section-prefix), which valgrind
    names by function but takes for no object's, at its address in the
    process. The object's load address is where its functions ran there
    less where they lie in it (the first instruction of a function is where
    it is entered)."""
    where = {}
    for start, size, function in symbols:
        if size > 0:
            where.setdefault(function, []).append((start, size))
    bases = collections.Counter(min(ran) - where[function][0][0] for function, ran in nowhere.items()
                                if len(where.get(function, ())) == 1)
    if not bases:
        return set()
    base = bases.most_common(1)[0][0]
    return {a - base for function, ran in nowhere.items() for a in ran
            for start, size in where.get(function, ()) if start <= a - base < start + size}


def tool_output(command):
    """What a binutils tool prints; exits with a message (not a traceback)
    when the tool is missing or fails."""
    try:
        return subprocess.run(command, capture_output=True, text=True, check=True).stdout
    except FileNotFoundError:
        sys.exit("%s is not installed (it comes with binutils)" % command[0])
    except subprocess.CalledProcessError as failed:
        sys.exit("%s failed (exit status %d): %s" % (command[0], failed.returncode, failed.stderr.strip()))


def symbols_of(path):
    """(start, size, name) of the object's functions, by address; size 0
    where the symbol has none (the C runtime's hand-written functions)."""
    listing = tool_output(["nm", "-S", "-n", "-C", "--defined-only", path])
    symbols = []
    for line in listing.splitlines():
        fields = line.split(None, 3)
        if len(fields) == 4 and fields[2] in "tTwW":
            symbols.append((int(fields[0], 16), int(fields[1], 16), fields[3]))
        elif len(fields) == 3 and fields[1] in "tTwW":
            symbols.append((int(fields[0], 16), 0, fields[2]))
    return symbols


def object_files(paths):
    """The object files and archives that a --marked list names, directories
    searched for object files; without the precompiled headers that a
    build's list of objects holds as well."""
    files = []
    for path in paths.split(os.pathsep):
        if path and not os.path.exists(path):
            sys.exit("%s, named by --marked, does not exist: the engine's objects are not built" % path)
        if os.path.isdir(path):
            for directory, _, names in sorted(os.walk(path)):
                files += [os.path.join(directory, name) for name in sorted(names) if name.endswith(".o")]
        elif path and not path.endswith((".gch", ".pch")):
            files.append(path)
    return files


def marked_functions(paths):
    """The names (demangled) of the functions that the objects place in the
    hot text's section."""
    marked = set()
    files = object_files(paths)
    for first in range(0, len(files), 200):
        listing = tool_output(["objdump", "-t", "-C"] + files[first:first + 200])
        for line in listing.splitlines():
            flags, tab, rest = line.partition("\t")
            fields = flags.split()
            if not tab or len(fields) < 2 or fields[-1] != HOT_SECTION or fields[-2] != "F":
                continue
            name = rest.split(None, 1)[1] if " " in rest else ""
            for visibility in (".hidden ", ".protected ", ".internal "):
                if name.startswith(visibility):
                    name = name[len(visibility):]
            if name:
                marked.add(name)
    return marked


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
    if re.search(r"\[clone \.cold[^]]*\]", function):
        return False  # set aside by the compiler as unlikely to run; it cannot carry the mark
    name = qualified_name(function)
    if name.startswith(ENGINE_PREFIXES):
        return True
    if not in_library or name in RUNTIME_FUNCTIONS or name.startswith("_GLOBAL__sub_"):
        return False
    return not name.startswith(ALLOWED_NAMESPACES) and function != "(no symbol)"


def hot_text(symbols, marked):
    """(start, end, in_stretch, present): the longest stretch of the
    object's functions that are all marked, how many of the marked functions
    lie in it, and how many in the object. The names of one address
    (aliases) are one function, marked when one of them is."""
    functions = [symbol for symbol in symbols if symbol[1] > 0]
    best, stretch = (0, 0, set()), None
    for start, group in itertools.groupby(functions, key=lambda symbol: symbol[0]):
        group = list(group)
        names = {name for _, _, name in group} & marked
        if not names:
            stretch = None
            continue
        end = start + max(size for _, size, _ in group)
        stretch = (stretch[0], end, stretch[2] | names) if stretch else (start, end, names)
        if len(stretch[2]) > len(best[2]):
            best = stretch
    present = {name for _, _, name in functions} & marked
    return best[0], best[1], len(best[2]), len(present)


def main(arguments):
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # quiet when piped into head
    if arguments and arguments[0] in ("-h", "--help"):
        print(__doc__ if __doc__ else USAGE)
        sys.exit(0)
    name = None
    check = False
    marked_paths = None
    unverified = None
    while arguments and arguments[0] in ("--object", "--check", "--marked", "--unverified"):
        if arguments[0] == "--check":
            check, arguments = True, arguments[1:]
        elif len(arguments) < 2:
            arguments = []
        elif arguments[0] == "--object":
            name, arguments = arguments[1], arguments[2:]
        elif arguments[0] == "--unverified":
            unverified, arguments = arguments[1], arguments[2:]
        else:
            marked_paths, arguments = arguments[1], arguments[2:]
    if not arguments or check != (marked_paths is not None) or (unverified and not check):
        sys.exit(USAGE)
    program = arguments[0]
    found = shutil.which(program) if os.sep not in program else program
    if not found or not os.path.isfile(found):
        sys.exit("%s: no such program%s" % (program, " (it is not built)" if os.sep in program else ""))
    in_library = name is not None and name != os.path.basename(program)
    name = name or os.path.basename(program)
    marked = None
    if check:
        marked = marked_functions(marked_paths)
        if not marked:
            sys.exit("the objects %s hold no function marked for the hot text" % marked_paths)
        if not in_library:
            # The program's own file: whether it holds the engine is known before the run.
            hot_text_of(symbols_of(found), marked, name)
    if not shutil.which("valgrind"):
        print("valgrind is not installed: no run to look at", file=sys.stderr)
        sys.exit(SKIPPED if check else 1)
    with tempfile.TemporaryDirectory() as scratch:
        dump = os.path.join(scratch, "callgrind.out")
        ran = subprocess.run(["valgrind", "--tool=callgrind", "--dump-instr=yes", "--compress-pos=no",
                              "--compress-strings=no", "--log-file=" + os.path.join(scratch, "valgrind.log"),
                              "--callgrind-out-file=" + dump] + arguments, stdout=subprocess.DEVNULL)
        if ran.returncode == SKIPPED and check:
            print("%s ran nothing to check (exit status %d, what it says above): skipped" % (program, SKIPPED))
            sys.exit(SKIPPED)
        if ran.returncode != 0:
            sys.exit("%s failed under callgrind (exit status %d)" % (program, ran.returncode))
        addresses, nowhere = executed_addresses(dump, name)
        path = None
        with open(dump) as lines:
            for line in lines:
                if line.startswith("ob=") and os.path.basename(line[3:].strip()) == name:
                    path = line[3:].strip()
                    break
    if not addresses or not path:
        sys.exit("no code of %s ran" % name)
    symbols = symbols_of(path)
    addresses |= placed_back(nowhere, symbols)
    pages = {a >> 12 for a in addresses}
    windows = sum(len({(p + shift) // WINDOW_PAGES for p in pages}) for shift in range(WINDOW_PAGES))
    print("%s: %d pages of code ran, %.2f windows of %d pages (faults) expected"
          % (name, len(pages), windows / WINDOW_PAGES, WINDOW_PAGES))

    if check:
        sys.exit(check_hot_text(addresses, symbols, in_library, hot_text_of(symbols, marked, name), name,
                                unverified))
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


def hot_text_of(symbols, marked, name):
    """The hot text of the object whose symbols are given, as hot_text
    gives it; exits with 1 when the object holds none of the marked
    functions."""
    stretch = hot_text(symbols, marked)
    if not stretch[3]:
        sys.exit("%s holds none of the %d marked functions: the engine's code is in another object "
                 "(for a program linked with the shared library, --object names the library)"
                 % (name, len(marked)))
    return stretch


def check_hot_text(addresses, symbols, in_library, stretch, name, unverified):
    """Prints the engine's functions that ran outside the hot text; 1 when
    there is any (77 when the marks are not verified for the compiler,
    unverified), or when the run executed almost none of the engine's
    functions; 77 when the marked functions do not lie together; else 0."""
    start, end, in_stretch, present = stretch
    ran = sorted(addresses)

    def has_run(first, size):
        i = bisect.bisect_left(ran, first)
        return i < len(ran) and ran[i] < first + size

    engine = {(first, function) for first, size, function in symbols
              if size > 0 and is_engine_function(function, in_library) and has_run(first, size)}
    if len(engine) < MINIMUM_ENGINE_FUNCTIONS:
        print("the run executed %d of the engine's functions in %s, too few to check: it did none of "
              "the engine's work there" % (len(engine), name))
        return 1
    if 2 * in_stretch < present:
        print("the marked functions of %s do not lie together (the longest stretch of them holds %d of %d): "
              "the link did not gather the hot text (lld does with -z keep-text-section-prefix), "
              "nothing to check" % (name, in_stretch, present))
        return SKIPPED
    outside = sorted({function for first, function in engine if not start <= first < end})
    if not outside:
        print("every engine function that ran (%d) lies in the hot text (0x%x-0x%x)" % (len(engine), start, end))
        return 0
    print("%d engine functions ran outside the hot text (0x%x-0x%x); mark them BX_HOT_TEXT "
          "(BX_HOT_TEXT_CLANG where GCC inlines them: engine/model/base.h):" % (len(outside), start, end))
    for function in outside:
        print("  " + function[:160])
    if unverified:
        print("the marks are verified for the compilers that README.md names, not for %s, which inlines "
              "otherwise: skipped" % unverified)
        return SKIPPED
    return 1


if __name__ == "__main__":
    main(sys.argv[1:])
