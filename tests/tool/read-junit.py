#!/usr/bin/env python3
"""Reads a JUnit XML report as CI systems do, with a strict XML parser (expat: any
character XML 1.0 forbids, also as a character reference, is an error), and prints
what it holds as JSON for the tool's tests to compare:

  { "attributes": {...}, "suites": [ { "attributes": {...}, "properties": {...},
      "cases": [ { "attributes": {...}, "verdicts": [ { "kind", "attributes", "text" } ] } ] } ] }

Exits 1, saying why on stderr, when the file is not well-formed XML or holds
elements a JUnit reader does not expect where they are.
"""

import json
import sys
import xml.etree.ElementTree as ElementTree

VERDICTS = {"failure", "error", "skipped"}


def fail(message):
    print(f"read-junit: {message}", file=sys.stderr)
    sys.exit(1)


def read_case(case):
    verdicts = []

    for child in case:
        if child.tag not in VERDICTS | {"system-out", "system-err"}:
            fail(f"unexpected <{child.tag}> in a test case")

        if child.tag in VERDICTS:
            verdicts.append({"kind": child.tag, "attributes": dict(child.attrib), "text": child.text or ""})

    return {"attributes": dict(case.attrib), "verdicts": verdicts}


def read_suite(suite):
    properties, cases = {}, []

    for child in suite:
        if child.tag == "properties":
            properties.update({p.get("name"): p.get("value") for p in child.iter("property")})
        elif child.tag == "testcase":
            cases.append(read_case(child))
        elif child.tag not in {"system-out", "system-err"}:
            fail(f"unexpected <{child.tag}> in a test suite")

    return {"attributes": dict(suite.attrib), "properties": properties, "cases": cases}


def main():
    try:
        root = ElementTree.parse(sys.argv[1]).getroot()
    except (ElementTree.ParseError, OSError) as error:
        fail(f"{sys.argv[1]}: {error}")

    if root.tag != "testsuites":
        fail(f"the root is <{root.tag}>, not <testsuites>")

    suites = []

    for child in root:
        if child.tag != "testsuite":
            fail(f"unexpected <{child.tag}> in <testsuites>")

        suites.append(read_suite(child))

    json.dump({"attributes": dict(root.attrib), "suites": suites}, sys.stdout)


main()
