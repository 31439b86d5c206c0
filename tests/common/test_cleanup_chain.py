"""The shared clean-up chain must raise exactly what nested finally blocks raise."""

from __future__ import annotations

import pytest

from zentrovel import _binder_probe as probe


class StepError(Exception):
    pass


def make_steps(outcomes: str, log: list):
    """One step per character: "." succeeds, "x" raises StepError naming its index.

    Each step records its index and the exception being handled when it runs.
    """

    def step(index: int, fails: bool):
        def run():
            import sys

            log.append((index, sys.exception()))
            if fails:
                raise StepError(index)

        return run

    return [step(i, c == "x") for i, c in enumerate(outcomes)]


def nested_finally(steps) -> None:
    if not steps:
        return
    try:
        steps[0]()
    finally:
        nested_finally(steps[1:])


def outcome(run, outcomes: str):
    log: list = []
    steps = make_steps(outcomes, log)
    try:
        run(steps)
    except StepError as exc:
        chain = []
        link = exc
        while link is not None:
            chain.append(link.args[0])
            link = link.__context__
        handled = [(i, None if h is None else h.args[0]) for i, h in log]
        return chain, handled
    return None, [(i, None if h is None else h.args[0]) for i, h in log]


@pytest.mark.parametrize("outcomes", ["", ".", "x", "...", "x..", ".x.", "..x", "xx.", "x.x", ".xx", "xxx", "xx"])
def test_chain_matches_nested_finally(outcomes):
    assert outcome(probe.run_cleanup_chain, outcomes) == outcome(nested_finally, outcomes)


def test_every_step_runs_and_the_last_error_carries_the_earlier_ones():
    chain, handled = outcome(probe.run_cleanup_chain, "x.x.")
    assert chain == [2, 0]
    assert handled == [(0, None), (1, 0), (2, 0), (3, 2)]


def test_a_base_exception_of_a_step_is_carried_like_any_other():
    def interrupted():
        raise KeyboardInterrupt

    ran = []
    with pytest.raises(StepError) as info:
        probe.run_cleanup_chain([interrupted, lambda: ran.append(1), lambda: (_ for _ in ()).throw(StepError(9))])
    assert ran == [1]
    assert isinstance(info.value.__context__, KeyboardInterrupt)
