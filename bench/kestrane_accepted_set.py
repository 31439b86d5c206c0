"""load_accepted_distribution_set on a distribution of 10,000 members of 4 KiB
each, against a plain Python loop that opens, reads and SHA-256-hashes each
member by path (which proves nothing).

Prints both timings and the ratio native / loop; the target is <= 3. With
--profile it also prints where the time of the native call goes.
"""

import argparse
import hashlib
import json
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

from zentrovel.distribution import kestrane

MEMBERS = 10_000
SIZE = 4096


def lay_down(root):
    found = {}
    files = {}
    paths = []
    for i in range(MEMBERS):
        path = f"found_signals/sig_{i:05d}/signal_is/pnl.arrow"
        data = os.urandom(SIZE)
        target = root / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
        found[f"sig_{i:05d}"] = {"files": [path]}
        files[path] = {"relative_path": path, "kind": "found_signal_is_pnl",
                       "sha256": hashlib.sha256(data).hexdigest(), "size_bytes": SIZE}
        paths.append(path)
    side = json.dumps({"market_id": 1, "era_number": 3, "found_signals": found, "found_strategies": {},
                       "useful_signals": {}}, sort_keys=True).encode()
    digest = hashlib.sha256(side).hexdigest()
    side_path = f"_control/signals_index.{digest}.json"
    (root / "_control").mkdir()
    (root / side_path).write_bytes(side)
    files[side_path] = {"relative_path": side_path, "kind": "signals_index", "sha256": digest, "size_bytes": len(side)}
    manifest = {"market_id": 1, "era_number": 3, "version": 1, "signals_index": side_path, "files": files}
    (root / "manifest.json").write_bytes(json.dumps(manifest).encode())
    return paths


def python_loop(root, paths):
    digests = []
    for path in paths:
        with open(os.path.join(root, path), "rb") as f:
            digests.append(hashlib.sha256(f.read()).hexdigest())
    return digests


def timed(fn, rounds):
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times), statistics.median(times)


def profile(root, manifest):
    """Where the time of one load goes, part by part."""
    rounds = 3
    parts = {}
    payload = (root / "manifest.json").read_bytes()
    parts["parse manifest.json"] = timed(lambda: kestrane.parse_distribution_manifest_bytes(payload), rounds)[0]
    side_path = manifest["signals_index"]
    side = (root / side_path).read_bytes()
    parts["validate accepted set (in memory)"] = timed(
        lambda: kestrane.validate_accepted_distribution_set(manifest, side), rounds)[0]
    accepted = kestrane.validate_accepted_distribution_set(manifest, side)

    def hash_all():
        with kestrane.PinnedRoot(root) as pinned:
            for path in accepted.membership_paths:
                pinned.hash_regular_file(path, label="membership file")

    parts["hash_regular_file of every member"] = timed(hash_all, rounds)[0]
    files = manifest["files"]

    def check_all():
        for path in accepted.membership_paths:
            e = files[path]
            kestrane._validate_entry_digest(e, relative_path=path, actual_size=e["size_bytes"], actual_sha=e["sha256"],
                                            label="membership file")

    parts["_validate_entry_digest of every member"] = timed(check_all, rounds)[0]
    for name, seconds in parts.items():
        print(f"  {name:42s} {seconds * 1e3:8.2f} ms")

    # One member, operation by operation, in microseconds per call.
    path = accepted.membership_paths[0]
    n = 2000
    with kestrane.PinnedRoot(root) as pinned:
        def per_call(name, fn):
            fn()
            t0 = time.perf_counter()
            for _ in range(n):
                fn()
            print(f"    {name:46s} {(time.perf_counter() - t0) / n * 1e6:8.1f} us")

        def open_close():
            pinned.open_regular_file_for_read(path, label="membership file").close()

        print("  per call of the pinned root's operations on one member:")
        per_call("hash_regular_file", lambda: pinned.hash_regular_file(path, label="membership file"))
        per_call("  open_regular_file_for_read + close", open_close)
        with pinned.open_regular_file_for_read(path, label="membership file") as f:
            per_call("  hash_open_regular_file", lambda: pinned.hash_open_regular_file(f, path, label="membership file"))
            identity = pinned.hash_open_regular_file(f, path, label="membership file")
            per_call("    assert_open_regular_file_identity", lambda: pinned.assert_open_regular_file_identity(
                f, path, label="membership file", identity=identity))
        per_call("      assert_root_unchanged", pinned.assert_root_unchanged)
        per_call("plain open/read/sha256 of the same file", lambda: python_loop(root, [path]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--profile", action="store_true")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp) / "dist"
        root.mkdir()
        paths = lay_down(root)
        loaded = kestrane.load_accepted_distribution_set(root)
        assert len(loaded.membership_paths) == MEMBERS
        rounds = 5
        base_min, base_med = timed(lambda: python_loop(root, paths), rounds)
        nat_min, nat_med = timed(lambda: kestrane.load_accepted_distribution_set(root), rounds)
        print(f"{MEMBERS} members of {SIZE} bytes (warm page cache)")
        print(f"plain Python open/read/sha256 loop (baseline): best {base_min * 1e3:8.2f} ms  median {base_med * 1e3:8.2f} ms")
        print(f"load_accepted_distribution_set:                best {nat_min * 1e3:8.2f} ms  median {nat_med * 1e3:8.2f} ms")
        ratio = nat_min / base_min
        print(f"ratio native/loop: best {ratio:.3f}  median {nat_med / base_med:.3f}  (target <= 3)")
        if args.profile or ratio > 3:
            print("where the time goes:")
            profile(root, loaded.manifest)
    return 0


if __name__ == "__main__":
    sys.exit(main())
