"""Throughput of PinnedRoot.hash_regular_file against hashlib.file_digest.

Baseline: ``hashlib.file_digest(f, "sha256")`` on the same file, opened with
``open(path, "rb")``, measured side by side in one run on a warm page cache.
Prints both throughputs and their ratio (kestrane / hashlib; at least 0.95 is
the target), then shows that the GIL is released while hashing: two threads
hashing two files take about the time of one thread hashing one.

    .venv/bin/python bench/kestrane_hash.py [--size-mib 1024] [--rounds 5] [--dir DIR]
"""

import argparse
import hashlib
import os
import tempfile
import threading
import time

from zentrovel.distribution.kestrane import PinnedRoot


def make_file(path, size):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(size // len(block)):
            f.write(block)
        f.write(block[: size % len(block)])


def warm(path):
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass


def best_of(rounds, fn):
    best = float("inf")
    result = None
    for _ in range(rounds):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    size = args.size_mib << 20

    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        names = ["one.bin", "two.bin"]
        for name in names:
            make_file(os.path.join(tmp, name), size)
            warm(os.path.join(tmp, name))

        with PinnedRoot(tmp) as root:

            def kestrane_hash(name="one.bin"):
                return root.hash_regular_file(name, label="benchmark file").sha256

            def hashlib_hash(name="one.bin"):
                with open(os.path.join(tmp, name), "rb") as f:
                    return hashlib.file_digest(f, "sha256").hexdigest()

            # Interleaved rounds, so both see the same machine state.
            k_best = h_best = float("inf")
            for _ in range(args.rounds):
                t, k_digest = best_of(1, kestrane_hash)
                k_best = min(k_best, t)
                t, h_digest = best_of(1, hashlib_hash)
                h_best = min(h_best, t)
            assert k_digest == h_digest, (k_digest, h_digest)

            mib = size / (1 << 20)
            k_rate, h_rate = mib / k_best, mib / h_best
            print(f"file size                      {mib:.0f} MiB (warm page cache), best of {args.rounds}")
            print(f"hashlib.file_digest (baseline) {h_rate:8.1f} MiB/s  {h_best:.3f} s")
            print(f"PinnedRoot.hash_regular_file   {k_rate:8.1f} MiB/s  {k_best:.3f} s")
            print(f"ratio kestrane / hashlib       {k_rate / h_rate:8.3f}  (target >= 0.95)")

            def two_threads():
                digests = {}

                def work(name):
                    digests[name] = kestrane_hash(name)

                threads = [threading.Thread(target=work, args=(name,)) for name in names]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                return digests

            one_time, _ = best_of(args.rounds, kestrane_hash)
            two_time, digests = best_of(args.rounds, two_threads)
            assert digests["one.bin"] == k_digest
            print(f"one thread, one file           {one_time:.3f} s")
            print(f"two threads, two files         {two_time:.3f} s")
            print(f"ratio two / one                {two_time / one_time:8.3f}  (about 1 when the GIL is released; "
                  f"2 when it is held)")


if __name__ == "__main__":
    main()
