"""Ratio targets of the side-by-side benches (listener, Redis, organization API): the spread
of the per-round ratios ours/reference and the verdict against a target, printed alike."""
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402


def spread(xs, fmt="{:.2f}"):
    """min / median / max"""
    return harness.spread(xs, fmt)


def verdict(label, reference, rate, cpu, least, most, missed, unit="req/s"):
    """Prints the rate and CPU ratios of the rounds against their targets (median ratio at
    least `least`, CPU per operation at most `most` times the reference's); adds what is
    missed to `missed`."""
    ok_rate, ok_cpu = statistics.median(rate) >= least, statistics.median(cpu) <= most
    print(f"{label} ours/{reference} {unit} {spread(rate)} (target >= {least}: {'met' if ok_rate else 'MISSED'}); "
          f"CPU/op {spread(cpu)} (target <= {most}x: {'met' if ok_cpu else 'MISSED'})")
    missed += [f"{label} {unit}"] * (not ok_rate) + [f"{label} CPU/op"] * (not ok_cpu)


def finish(missed):
    """Exits 1 when a target was missed."""
    if missed:
        print("missed: " + ", ".join(missed))
        sys.exit(1)
