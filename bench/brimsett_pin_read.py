"""Reading every member of a pinned generation, against the pinned root it stands on.

One published generation of 10,000 members of 4 KiB each, spread over 100
directories, is laid down in a temporary data root. In one run, on a warm
page cache, the median of 7 alternating rounds of:

  A  ``with pin_active_cohort(root) as p:`` then ``p.read_manifest_file`` of
     every path in ``p.selection.active_relative_paths``;
  C  the same reads through one kestrane ``PinnedRoot`` of the generation:
     ``read_regular_file`` + ``hashlib.sha256`` + a comparison with a dict of
     the enrolled identities (the floor this module stands on);
  B  plain Python: read manifest.json, ``json.loads`` the completion record,
     then ``open().read()``, ``hashlib.sha256`` and a size and digest
     comparison per path.

Prints A/C (goal: at most 1.25) and A/B (for the record). Secondary:
``load_generation`` against a loop of ``root.hash_regular_file`` over the same
members on one pinned root (goal: at most 1.25), and against a
``hashlib.file_digest`` loop.

    .venv/bin/python bench/brimsett_pin_read.py [--members 10000] [--rounds 7]
"""

import argparse
import hashlib
import json
import os
import statistics
import tempfile
import time

from zentrovel.distribution import brimsett, kestrane


def lay_down(base, members):
    rng = os.urandom
    contents = {f"d{i % 100:02d}/m{i:05d}.bin": rng(4096) for i in range(members)}
    files = {p: {"sha256": hashlib.sha256(b).hexdigest(), "size_bytes": len(b), "kind": "data"}
             for p, b in contents.items()}
    manifest = json.dumps({"era_number": 1, "version": 1, "market_id": 1, "files": files}).encode()
    root_dir = brimsett.create_generation_root(base, manifest)
    for path, data in contents.items():
        target = os.path.join(root_dir, *path.split("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data)
    identities = {p: {"sha256": v["sha256"], "size_bytes": v["size_bytes"]} for p, v in files.items()}
    record = brimsett.build_completion_payload(manifest_bytes=manifest, active_relative_paths=list(contents),
                                               artifact_identities=identities)
    brimsett.complete_generation(root_dir, manifest_bytes=manifest, completion=record)
    brimsett.publish_manifest(base, manifest)
    return manifest, root_dir


def run_a(base):
    total = 0
    with brimsett.pin_active_cohort(base) as p:
        for path in p.selection.active_relative_paths:
            total += len(p.read_manifest_file(path, label="member"))
    return total


def run_c(root_dir, identities):
    total = 0
    with kestrane.PinnedRoot(root_dir) as root:
        for path, expected in identities.items():
            data = root.read_regular_file(path, label="member")
            if len(data) != expected["size_bytes"] or hashlib.sha256(data).hexdigest() != expected["sha256"]:
                raise ValueError(path)
            total += len(data)
    return total


def run_b(base, root_dir):
    total = 0
    with open(os.path.join(base, "manifest.json"), "rb") as f:
        f.read()
    with open(os.path.join(root_dir, ".cohort-complete.json"), "rb") as f:
        record = json.loads(f.read())
    for path, expected in record["artifact_identities"].items():
        with open(os.path.join(root_dir, path), "rb") as f:
            data = f.read()
        if len(data) != expected["size_bytes"] or hashlib.sha256(data).hexdigest() != expected["sha256"]:
            raise ValueError(path)
        total += len(data)
    return total


def run_load(base, manifest):
    return brimsett.load_generation(base, manifest)


def run_hash_loop(root_dir, paths):
    with kestrane.PinnedRoot(root_dir) as root:
        for path in paths:
            root.hash_regular_file(path, label="member")


def run_file_digest(root_dir, paths):
    for path in paths:
        with open(os.path.join(root_dir, path), "rb") as f:
            hashlib.file_digest(f, "sha256")


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def medians(rounds, named):
    times = {name: [] for name in named}
    for _ in range(rounds):
        for name, fn in named.items():
            times[name].append(timed(fn))
    return {name: statistics.median(values) for name, values in times.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--members", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as base:
        manifest, root_dir = lay_down(base, args.members)
        identities = brimsett.load_active_cohort(base).artifact_identities
        paths = list(identities)
        named = {
            "A pin + read_manifest_file": lambda: run_a(base),
            "C PinnedRoot read + sha256": lambda: run_c(root_dir, identities),
            "B plain open/read + sha256": lambda: run_b(base, root_dir),
        }
        for fn in named.values():  # warm the cache
            fn()
        t = medians(args.rounds, named)
        for name, value in t.items():
            print(f"{name}: {value * 1e3:.1f} ms")
        a, c, b = t.values()
        print(f"A/C = {a / c:.3f} (goal <= 1.25)")
        print(f"A/B = {a / b:.3f} (for the record)")

        secondary = {
            "load_generation": lambda: run_load(base, manifest),
            "hash_regular_file loop": lambda: run_hash_loop(root_dir, paths),
            "hashlib.file_digest loop": lambda: run_file_digest(root_dir, paths),
        }
        for fn in secondary.values():
            fn()
        s = medians(args.rounds, secondary)
        for name, value in s.items():
            print(f"{name}: {value * 1e3:.1f} ms")
        load, loop, digest = s.values()
        print(f"load_generation / hash_regular_file loop = {load / loop:.3f} (goal <= 1.25)")
        print(f"load_generation / hashlib.file_digest loop = {load / digest:.3f}")

        if a / c > 1.25 or load / loop > 1.25:
            with kestrane.PinnedRoot(base) as data:
                rel = brimsett.generation_relative_root(manifest)
                steps = {
                    "read root manifest": lambda: data.read_regular_file("manifest.json", label="m"),
                    "decode manifest": lambda: brimsett._decode_manifest(manifest),
                }
                with data.open_contained_root(rel, label="g") as gen:
                    steps["validate open generation"] = lambda: brimsett._validate_open_generation(
                        gen, manifest_bytes=manifest)
                    record = json.loads((open(os.path.join(root_dir, ".cohort-complete.json"), "rb").read()))
                    steps["validate completion"] = lambda: brimsett._validate_completion(
                        record, manifest_bytes=manifest)
                    steps["digest material"] = lambda: brimsett.canonical_json_bytes(record)
                    for name, fn in steps.items():
                        print(f"  where the time goes: {name}: {min(timed(fn) for _ in range(3)) * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
