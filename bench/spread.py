# SPDX-License-Identifier: MIT
"""How the benchmarks state a figure that moves from run to run: the median and the quartiles
of its values, each value a ratio taken within one round, so that a slow spell of the machine
falls on both sides of it alike."""

import statistics


def quartiles(values):
    """The lower quartile, the median and the upper quartile of values."""
    values = sorted(values)
    if len(values) < 2:
        return values[0], values[0], values[0]
    lower, median, upper = statistics.quantiles(values, n=4, method="inclusive")
    return lower, median, upper


def ratio_with_spread(values, digits=3):
    """'median [lower quartile-upper quartile]' of per-round ratios."""
    lower, median, upper = quartiles(values)
    return f"{median:.{digits}f} [{lower:.{digits}f}-{upper:.{digits}f}]"


def median_with_range(values, digits=0):
    """'median [least-most]', for a figure such as peak memory whose every value counts."""
    return (f"{statistics.median(values):.{digits}f} "
            f"[{min(values):.{digits}f}-{max(values):.{digits}f}]")
