"""Closes the data roots that brimsett and the distribution lock pin inside
their own calls, in a child process.

Run as a script: `python seam_close_race.py OPERATION WORK ROUNDS`, where
OPERATION is "prune" (brimsett's retention, which opens the cohorts
directory and lists pin markers through the data root) or "lock" (the
distribution lock, whose open creates its file in the data root), and WORK
an empty directory. The child keeps itself on one CPU with a short switch
interval, so that a thread letting go of the GIL for a system call is often
overtaken right there. It lays down two data roots with published
generations of their own, WORK/data and WORK/outside, and binds both
modules' `PinnedRoot` to a class whose descriptor accessor, on about one
call in five, has a closer thread close the root right after the number
was read and give that number at once to a directory of the outside data
root (the closer opens it and keeps it open until the round ends). Each
round runs OPERATION on the data root once while two churners keep opening
and closing descriptors of the outside data root and its cohorts
directory, so that other numbers a close releases are soon reused too.

It prints one JSON object: every error the operations raised, by its text,
the outside generations any result named, how many rounds finished, the
descriptors left open, and whether the outside tree is unchanged.
"""

import json
import os
import pathlib
import random
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from brimsett_support import Candidate, tree_snapshot  # noqa: E402
from zentrovel.distribution import brimsett, kestrane, lock  # noqa: E402

chance = random.Random(1)
requests = []
served = threading.Condition()


class Closing(kestrane._PosixPinnedRoot):
    """The accessor has the closer close the root once it has read the
    number: a caller that went on to use that number would reach the
    outside directory that now holds it."""

    def _require_descriptor(self):
        value = super()._require_descriptor()
        if chance.random() < 0.2:
            with served:
                requests.append(self)
                served.notify_all()
                if not served.wait_for(lambda: self not in requests, timeout=20):
                    # The close waits for this very call: report, don't hang.
                    print(json.dumps({"errors": {"deadlock: the close waited for the accessor": 1}}), flush=True)
                    os._exit(0)
        return value


def lay_down(base, versions):
    base.mkdir()
    names = []
    for version in versions:
        candidate = Candidate(version=version)
        candidate.lay_down(base)
        names.append(brimsett.generation_relative_root(candidate.manifest))
    return names


def run(operation, work, rounds):
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    sys.setswitchinterval(1e-6)
    data, outside = work / "data", work / "outside"
    lay_down(data, [1, 2])
    foreign_generations = lay_down(outside, [5, 6])
    before = tree_snapshot(outside)
    brimsett.PinnedRoot = Closing
    kestrane.PinnedRoot = Closing  # read by the lock when it runs
    descriptors_before = sorted(os.listdir("/proc/self/fd"))
    errors = {}
    named = set()
    finished = 0
    done = threading.Event()
    grabbed = []

    def closer():
        while True:
            with served:
                served.wait_for(lambda: requests or done.is_set())
                if not requests:
                    return
                root = requests[0]
                root.close()
                grabbed.append(os.open(outside, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC))
                requests.pop(0)
                served.notify_all()

    def churner(path):
        while not done.is_set():
            try:
                fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            except FileNotFoundError:
                continue
            os.close(fd)

    threads = [threading.Thread(target=closer),
               threading.Thread(target=churner, args=(outside,)),
               threading.Thread(target=churner, args=(outside / ".zentrovel-cohorts",))]
    for thread in threads:
        thread.start()
    try:
        for _ in range(rounds):
            try:
                if operation == "prune":
                    result = brimsett.prune_superseded_generations(data, keep_superseded=0)
                    named.update(name for name in result if name in foreign_generations)
                else:
                    with lock.acquire_distribution_lock(data, timeout=5):
                        pass
                finished += 1
            except Exception as exc:  # noqa: BLE001 - reported to the caller
                text = f"{type(exc).__name__}: {exc}"
                errors[text] = errors.get(text, 0) + 1
            with served:
                while grabbed:
                    os.close(grabbed.pop())
    finally:
        with served:
            done.set()
            served.notify_all()
        for thread in threads:
            thread.join()
    leaked = sorted(set(os.listdir("/proc/self/fd")) - set(descriptors_before))
    return {"errors": errors, "foreign": sorted(named), "finished": finished, "leaked_descriptors": leaked,
            "outside_unchanged": tree_snapshot(outside) == before,
            "outside_lock": (outside / lock.DISTRIBUTION_LOCK_FILE).exists()}


def main():
    operation, work, rounds = sys.argv[1:4]
    print(json.dumps(run(operation, pathlib.Path(work), int(rounds))), flush=True)


if __name__ == "__main__":
    main()
