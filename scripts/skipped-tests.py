#!/usr/bin/env python3
# skipped-tests.py: the tests that a ctest run skipped, each with its reason,
# from the JUnit file that ctest wrote (ctest --output-junit FILE), for the
# summary of scripts/test.sh: ctest itself shows only "Skipped" and the
# output of the tests that failed. It names as well what the tests that
# passed did not test: the standard networks that they did not find.
#
# Usage: skipped-tests.py JUNIT_FILE
#
# A skipped ctest test's reason is what it printed: for a GoogleTest
# program, the message of each test that skipped in it (the programs run
# with --gtest_brief=1, which prints the place of the skip and its message,
# not the test's name), each message once with the places that gave it;
# else its output (the last 40 lines of it). The GoogleTest tests that
# skipped inside a test program that passed are listed too. A test that
# ctest could not run (a required file missing) is a failure, which ctest
# reports; it is listed with its reason as well. A test that passed while
# some of the standard networks were missing names them on a line of its
# output (tests/support/standard_networks.h: "DIRECTORY holds N of the M
# standard networks; not tested, not there: NAME, ..."): it is listed with
# that line, once.
import os
import re
import sys
import xml.etree.ElementTree as ElementTree

LAST_LINES = 40
PLACE = re.compile(r"^(\S+):(\d+): (Skipped|Failure)$")
UNTESTED = re.compile(r"; not tested, not there: ")


def gtest_skips(output):
    """{message: [places]} of the GoogleTest tests that skipped, from a
    program's output: "FILE:LINE: Skipped" and the message, which ends at
    the next such line or line of GoogleTest's own ("[  FAILED  ] ...")."""
    skips, message, place = {}, None, None

    def close():
        if message is not None:
            text = " ".join(line.strip() for line in message if line.strip())
            skips.setdefault(text or "(no message)", []).append(place)

    for line in output.splitlines():
        found = PLACE.match(line)
        if found or line.startswith("["):
            close()
            message = None
            if found and found.group(3) == "Skipped":
                path = found.group(1)
                if os.path.isabs(path) and path.startswith(os.getcwd() + os.sep):
                    path = os.path.relpath(path)
                place, message = "%s:%s" % (path, found.group(2)), []
        elif message is not None:
            message.append(line)
    close()
    return skips


def reason_lines(output):
    """The lines that say why a test skipped: the messages of the
    GoogleTest tests that skipped in it, else its output without blank
    lines, at most the last LAST_LINES of it."""
    skips = gtest_skips(output)
    if skips:
        return ["%s (%s)" % (message, ", ".join(places)) for message, places in skips.items()]
    lines = [line.rstrip() for line in output.splitlines() if line.strip()]
    if len(lines) > LAST_LINES:
        lines = ["(%d lines before these)" % (len(lines) - LAST_LINES)] + lines[-LAST_LINES:]
    return lines or ["(no output)"]


def untested_lines(output):
    """The lines of a test's output that name what it did not test, each
    once, in order."""
    lines = [line.strip() for line in output.splitlines() if UNTESTED.search(line)]
    return list(dict.fromkeys(lines))


def main(arguments):
    if len(arguments) != 1:
        sys.exit("usage: skipped-tests.py JUNIT_FILE")
    try:
        cases = list(ElementTree.parse(arguments[0]).getroot().iter("testcase"))
    except (OSError, ElementTree.ParseError) as error:
        sys.exit("skipped-tests.py: cannot read %s: %s" % (arguments[0], error))
    skipped = [case for case in cases if case.find("skipped") is not None]
    passed = [case for case in cases if case.get("status") == "run" and case.find("failure") is None]
    inside = [case for case in passed if gtest_skips(case.findtext("system-out") or "")]
    untested = [case for case in passed if untested_lines(case.findtext("system-out") or "")]
    if not skipped and not inside:
        print("No test was skipped.")
    for heading, listed, lines in (
            ("Skipped tests, with their reasons:", skipped, reason_lines),
            ("Tests skipped inside test programs that passed, with their reasons:", inside, reason_lines),
            ("Tests that passed without some of the standard networks, which went untested:", untested,
             untested_lines)):
        if listed:
            print(heading)
        for case in listed:
            print("  " + case.get("name"))
            for line in lines(case.findtext("system-out") or ""):
                print("      " + line)


if __name__ == "__main__":
    main(sys.argv[1:])
