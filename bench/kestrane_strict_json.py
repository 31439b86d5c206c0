"""parse_strict_json_object_bytes on a 5 MB manifest-shaped document against
json.loads of the same bytes (which checks nothing).

Prints both timings and the ratio native / json.loads; the target is <= 1.0.
"""

import hashlib
import json
import statistics
import time

from zentrovel.distribution import kestrane


def manifest_bytes(target_size=5 * 1024 * 1024):
    files = {}
    i = 0
    while True:
        path = f"found_signals/sig_{i:06d}/signal_is/pnl.arrow"
        files[path] = {
            "relative_path": path,
            "kind": "found_signal_is_pnl",
            "sha256": hashlib.sha256(path.encode()).hexdigest(),
            "size_bytes": 4096 + i,
            "platform": "",
        }
        i += 1
        if i % 1000 == 0 and len(json.dumps(files)) >= target_size:
            break
    doc = {"market_id": 1, "era_number": 7, "version": 12, "signals_index": "_control/signals_index." + "0" * 64 + ".json",
           "files": files}
    return json.dumps(doc, indent=1, sort_keys=True).encode()


def best(fn, payload, rounds):
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn(payload)
        times.append(time.perf_counter() - t0)
    return min(times), statistics.median(times)


def main():
    payload = manifest_bytes()
    assert kestrane.parse_strict_json_object_bytes(payload, label="m") == json.loads(payload)
    rounds = 15
    base_min, base_med = best(json.loads, payload, rounds)
    nat_min, nat_med = best(lambda p: kestrane.parse_strict_json_object_bytes(p, label="manifest.json"), payload, rounds)
    print(f"document: {len(payload) / 1e6:.2f} MB, {len(json.loads(payload)['files'])} file entries")
    print(f"json.loads (baseline):           best {base_min * 1e3:7.2f} ms  median {base_med * 1e3:7.2f} ms")
    print(f"parse_strict_json_object_bytes:  best {nat_min * 1e3:7.2f} ms  median {nat_med * 1e3:7.2f} ms")
    hooked = lambda p: json.loads(p.decode("utf-8"), object_pairs_hook=kestrane._object_without_duplicate_keys,
                                  parse_constant=kestrane._reject_nonfinite_json_constant)
    hook_min, hook_med = best(hooked, payload, rounds)
    print(f"json.loads with the two hooks:   best {hook_min * 1e3:7.2f} ms  median {hook_med * 1e3:7.2f} ms (for reference)")
    print(f"ratio native/json.loads: best {nat_min / base_min:.3f}  median {nat_med / base_med:.3f}  (target <= 1.0)")


if __name__ == "__main__":
    main()
