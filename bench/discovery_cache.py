#!/usr/bin/env python3
"""A discovery cache made from the program's own catalog, for the benches that start a program on one.

Reads the answer of GET /api/catalog on standard input and prints the catalog at a newer revision, from
the hub source and unsigned, as discovered.json holds it. With a count of entries, the built-in entries
are repeated (under new ids after the first round) until there are that many; with a time, it becomes the
cache's generatedAt.

    curl -s http://127.0.0.1:9518/api/catalog | bench/discovery_cache.py [entries] [generatedAt]
"""
import copy
import json
import sys

d = json.load(sys.stdin)["data"]
d.update(revision=2000000000, verifiedSignature=None, source="huggingface")
if len(sys.argv) > 2:
    d["generatedAt"] = sys.argv[2]
want = int(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1] else 0
if want:
    base, d["entries"] = d["entries"], []
    for i in range(want):
        e = copy.deepcopy(base[i % len(base)])
        if i >= len(base):
            e["id"] = "%s-%d" % (e["id"], i // len(base))
        d["entries"].append(e)
print(json.dumps(d, indent=2), end="")
