#!/usr/bin/env python3
"""The documents against what they document.

The scripted demo runs printed in README.md and docs/protocol.md run as printed (against the
build under test, without building) and every query in them gets its answer; the schemas'
descriptions of when each report is sent say what docs/protocol.md says.
"""

import argparse
import json
import re
import subprocess
import sys
import unittest
from pathlib import Path

ARGS = None

# What the example host prints for the answer to each of its query commands.
ANSWERS = {"devices": "REPORT available-devices:", "version": "REPORT current-version:",
           "path": "REPORT current-path:"}


def source(path):
    return (Path(ARGS.source_dir) / path).read_text()


class ScriptedDemoTest(unittest.TestCase):
    def test_each_scripted_run_gets_every_answer_it_asks_for(self):
        examples = [(document, line.strip())
                    for document in ("README.md", "docs/protocol.md")
                    for line in source(document).splitlines()
                    if re.match(r"\s*printf '.*' \| \./tools/run\.sh\s*$", line)]
        self.assertTrue(examples, "no scripted run found in the documents")
        for document, command in examples:
            with self.subTest(document=document, command=command):
                # As printed, but on the build under test, with the private sound server.
                options = (f" --skip-build --build-dir {ARGS.build_dir} --simulated-sound"
                           " --color never")
                run = subprocess.run(["bash", "-c", command + options], cwd=ARGS.source_dir,
                                     capture_output=True, text=True, timeout=120,
                                     stdin=subprocess.DEVNULL)
                output = run.stdout + run.stderr
                self.assertEqual(run.returncode, 0, output)
                commands = re.search(r"printf '(.*)'", command).group(1).split("\\n")
                for query in (c for c in commands if c in ANSWERS):
                    self.assertIn(ANSWERS[query], output, f"no answer to {query}")


class SchemaTextTest(unittest.TestCase):
    def test_each_report_schema_says_when_it_is_sent_as_the_protocol_does(self):
        protocol = source("docs/protocol.md")
        table = protocol[protocol.index("## When reports are sent"):]
        table = table[:table.index("\n\n", table.index("| report |"))]
        rows = re.findall(r'^\| "([a-z-]+)" \| (.+) \|$', table, re.M)
        self.assertGreaterEqual(len(rows), 5)
        for report, when in rows:
            with self.subTest(report):
                schema = json.loads(source(f"docs/schema/outgoing/app.message.{report}.schema.json"))
                self.assertIn(f"sent {when}.", schema["description"])


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--build-dir", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
