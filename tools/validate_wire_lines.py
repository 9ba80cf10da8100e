#!/usr/bin/env python3
"""Checks host-channel lines against the JSON Schemas in docs/schema.

Reads lines (one wire message each, line feed as separator) from the files named on the command
line, or from standard input, and prints one "line N: problem" line on standard output for each
line that breaks the protocol (N counts from 1). Exit status: 0 when every line is valid, 1 when
some line is not, 2 when the check cannot run (bad usage, python3-jsonschema missing, a broken
schema).

--direction from-agent (the default) checks what the agent writes: each line must be valid UTF-8,
be exactly the compact encoding the agent writes (no whitespace between tokens, "/" written as
"\\/", characters outside ASCII as raw UTF-8, no duplicate keys) and match the schema of its kind,
chosen by its "type" and, for "app.message", by data.type.

--direction to-agent checks commands a host writes: each line must be a JSON object that matches
the schema of the command named by data.type. Any JSON layout is allowed there.
"""

import argparse
import json
import math
import pathlib
import sys
import warnings

SCHEMA_BASE = "https://proctor-agent.invalid/schema/"
DEFAULT_SCHEMA_DIR = pathlib.Path(__file__).resolve().parent.parent / "docs" / "schema"

try:
    import jsonschema
except ImportError:
    print("validate_wire_lines: python3-jsonschema is not installed", file=sys.stderr)
    sys.exit(2)


class SchemaSet:
    """Every schema of one directory tree, with references between them resolved offline."""

    def __init__(self, directory, check_schemas=False):
        self.by_id = {}
        for path in sorted(directory.rglob("*.schema.json")):
            schema = json.loads(path.read_text(encoding="utf-8"))
            expected_id = SCHEMA_BASE + path.relative_to(directory).as_posix()
            if schema.get("$id") != expected_id:
                raise ValueError(f"{path}: $id must be {expected_id}")
            if check_schemas:
                jsonschema.Draft202012Validator.check_schema(schema)
            self.by_id[expected_id] = schema
        self._validators = {}
        self._registry = self._make_registry()
        if check_schemas:
            for schema_id, schema in self.by_id.items():
                validator = self.validator(schema_id[len(SCHEMA_BASE):])
                for example in schema.get("examples", []):
                    problem = _schema_errors(validator, example)
                    if problem:
                        raise ValueError(f"{schema_id}: an example does not match: {problem}")

    def _make_registry(self):
        try:
            import referencing
            import referencing.jsonschema
        except ImportError:
            return None
        return referencing.Registry().with_resources(
            (schema_id, referencing.jsonschema.DRAFT202012.create_resource(schema))
            for schema_id, schema in self.by_id.items())

    def validator(self, relative_path):
        schema_id = SCHEMA_BASE + relative_path
        if schema_id not in self.by_id:
            return None
        if schema_id not in self._validators:
            schema = self.by_id[schema_id]
            if self._registry is not None:
                validator = jsonschema.Draft202012Validator(schema, registry=self._registry)
            else:
                # jsonschema before 4.18 resolves references through a RefResolver store.
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", DeprecationWarning)
                    resolver = jsonschema.RefResolver(schema_id, schema, store=dict(self.by_id))
                validator = jsonschema.Draft202012Validator(schema, resolver=resolver)
            self._validators[schema_id] = validator
        return self._validators[schema_id]


class LineProblem(Exception):
    pass


def _reject_duplicates(pairs):
    keys = set()
    for key, _ in pairs:
        if key in keys:
            raise LineProblem(f"duplicate key {json.dumps(key)}")
        keys.add(key)
    return dict(pairs)


def _reject_constant(name):
    raise LineProblem(f"{name} is not JSON")


def parse_json(text):
    try:
        return json.loads(text, object_pairs_hook=_reject_duplicates,
                          parse_constant=_reject_constant)
    except json.JSONDecodeError as error:
        raise LineProblem(f"not JSON: {error}") from None


_SHORT_ESCAPES = {'"': '\\"', "\\": "\\\\", "/": "\\/", "\b": "\\b", "\f": "\\f", "\n": "\\n",
                  "\r": "\\r", "\t": "\\t"}


def _encode_string(text):
    out = ['"']
    for character in text:
        escape = _SHORT_ESCAPES.get(character)
        if escape is not None:
            out.append(escape)
        elif ord(character) < 0x20 or ord(character) == 0x7F:
            out.append(f"\\u{ord(character):04x}")
        else:
            out.append(character)
    out.append('"')
    return "".join(out)


def compact_encoding(value):
    """The one line the agent writes for `value`."""
    if isinstance(value, dict):
        return "{" + ",".join(_encode_string(key) + ":" + compact_encoding(item)
                              for key, item in value.items()) + "}"
    if isinstance(value, list):
        return "[" + ",".join(compact_encoding(item) for item in value) + "]"
    if isinstance(value, str):
        return _encode_string(value)
    if value is True:
        return "true"
    if value is False:
        return "false"
    if value is None:
        return "null"
    if isinstance(value, float) and not math.isfinite(value):
        raise LineProblem("a number out of range")
    return json.dumps(value)


def _first_difference(left, right):
    for index, (a, b) in enumerate(zip(left, right)):
        if a != b:
            return index
    return min(len(left), len(right))


def outgoing_schema_path(message):
    if not isinstance(message, dict):
        raise LineProblem("not a JSON object")
    kind = message.get("type")
    if kind == "log.message":
        return kind, "outgoing/log.message.schema.json"
    if kind == "app.message":
        data = message.get("data")
        report = data.get("type") if isinstance(data, dict) else None
        if not isinstance(report, str):
            raise LineProblem("app.message without a string data.type")
        return report, f"outgoing/app.message.{report}.schema.json"
    raise LineProblem(f"unknown message type {json.dumps(kind)}")


def incoming_schema_path(message):
    if not isinstance(message, dict):
        raise LineProblem("not a JSON object")
    data = message.get("data")
    command = data.get("type") if isinstance(data, dict) else None
    if not isinstance(command, str):
        raise LineProblem("no string data.type naming a command")
    return command, f"incoming/{command}.schema.json"


def _shortened(text, limit=200):
    return text if len(text) <= limit else text[:limit] + "..."


def _schema_errors(validator, message):
    errors = sorted(validator.iter_errors(message), key=lambda error: list(error.absolute_path))
    return "; ".join(
        ("/".join(str(part) for part in error.absolute_path) or "(top level)") + ": " +
        _shortened(error.message) for error in errors)


def check_line(raw, direction, schemas):
    """The problem with one line (bytes, without its line feed), or None when it is valid."""
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as error:
        return f"not valid UTF-8 at byte {error.start}"
    try:
        message = parse_json(text)
        if direction == "from-agent":
            expected = compact_encoding(message)
            if text != expected:
                at = _first_difference(text, expected)
                return (f"not in the agent's compact form at character {at}: "
                        f"{text[at:at + 20]!r} where {expected[at:at + 20]!r} was expected")
            kind, schema_path = outgoing_schema_path(message)
        else:
            kind, schema_path = incoming_schema_path(message)
    except LineProblem as problem:
        return str(problem)
    validator = schemas.validator(schema_path)
    if validator is None:
        return f"unknown kind {json.dumps(kind)}: there is no schema {schema_path}"
    return _schema_errors(validator, message) or None


def read_lines(sources):
    for source in sources:
        data = source.read()
        if not data:
            continue
        lines = data.split(b"\n")
        if lines[-1] == b"":
            lines.pop()
        yield from lines


def main():
    parser = argparse.ArgumentParser(
        description="Checks host-channel lines against docs/schema; prints each invalid line's "
                    "number and problem.")
    parser.add_argument("files", nargs="*", type=pathlib.Path,
                        help="files of lines (default: standard input)")
    parser.add_argument("--direction", choices=["from-agent", "to-agent"], default="from-agent")
    parser.add_argument("--schema-dir", type=pathlib.Path, default=DEFAULT_SCHEMA_DIR)
    parser.add_argument("--check-schemas", action="store_true",
                        help="also check each schema against the JSON Schema meta-schema and "
                             "its examples against the schema")
    arguments = parser.parse_args()

    try:
        schemas = SchemaSet(arguments.schema_dir, arguments.check_schemas)
    except (OSError, ValueError, jsonschema.SchemaError) as error:
        print(f"validate_wire_lines: cannot load the schemas: {error}", file=sys.stderr)
        return 2
    if not schemas.by_id:
        print(f"validate_wire_lines: no schemas under {arguments.schema_dir}", file=sys.stderr)
        return 2

    sources = []
    try:
        sources = ([path.open("rb") for path in arguments.files] if arguments.files
                   else [sys.stdin.buffer])
    except OSError as error:
        print(f"validate_wire_lines: {error}", file=sys.stderr)
        return 2

    # Agents repeat many lines word for word; each distinct line is checked once.
    verdicts = {}
    invalid = 0
    out = sys.stdout
    for number, raw in enumerate(read_lines(sources), start=1):
        if raw not in verdicts:
            verdicts[raw] = check_line(raw, arguments.direction, schemas)
        problem = verdicts[raw]
        if problem is not None:
            invalid += 1
            out.write(f"line {number}: {problem}\n")
    out.flush()
    return 1 if invalid else 0


if __name__ == "__main__":
    sys.exit(main())
