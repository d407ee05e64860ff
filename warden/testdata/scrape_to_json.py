#!/usr/bin/python3
"""Reads a Prometheus text-format scrape on stdin with the parser of the
prometheus_client package and writes what it understood as JSON:
{"families": {name: type}, "samples": [[name, {labels}, value], ...]}.
A scrape the parser refuses ends with status 1 and the parser's error."""
import json
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    families = {}
    samples = []
    try:
        for family in text_string_to_metric_families(sys.stdin.read()):
            families[family.name] = family.type
            for s in family.samples:
                samples.append([s.name, s.labels, s.value])
    except Exception as e:  # the parser's own complaint is the message
        print(f"unparseable scrape: {e}", file=sys.stderr)
        return 1
    json.dump({"families": families, "samples": samples}, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
