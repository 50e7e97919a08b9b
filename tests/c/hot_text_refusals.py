#!/usr/bin/env python3
# hot_text_refusals.py: bench/code_pages.py --check fails, and says why, on
# a run that shows none of the engine's work: a program linked with the
# shared library, looked at without --object (the program's own code holds
# none of the engine), and a program that holds the engine and runs almost
# none of it (under callgrind: skipped, 77, without valgrind); and says so,
# without a traceback, when the program or the objects are missing.
#   hot_text_refusals.py CODE_PAGES MARKED SHARED_PROGRAM STATIC_PROGRAM
import os
import shutil
import subprocess
import sys

SKIPPED = 77


def expect_failure(what, text, arguments, marked_paths=None):
    ran = subprocess.run([sys.executable, code_pages, "--check", "--marked", marked_paths or marked] + arguments,
                         capture_output=True, text=True)
    output = ran.stdout + ran.stderr
    if ran.returncode != 1 or text not in output or "Traceback" in output:
        sys.exit("%s: code_pages.py --check exits with %d; it must fail (1) saying \"%s\":\n%s"
                 % (what, ran.returncode, text, output))
    print("%s: fails, saying \"%s\"" % (what, text))


code_pages, marked, shared_program, static_program = sys.argv[1:]
for program in (shared_program, static_program):
    if not os.path.isfile(program):
        sys.exit("%s is not built: nothing to run" % program)
missing = os.path.join(os.path.dirname(static_program), "not_built")
expect_failure("a program that is not built", "%s: no such program" % missing, [missing])
expect_failure("objects that are not built", "does not exist", [static_program], missing + ".o")
expect_failure("a program linked with the shared library, without --object", "holds none of the",
               [shared_program])
if not shutil.which("valgrind"):
    print("valgrind is not installed: the run of a program that does none of the engine's work is not checked")
    sys.exit(SKIPPED)
expect_failure("a program that does none of the engine's work", "too few to check", [static_program])
