"""Interleaved rounds shared by the bridge benchmarks: whose turn comes first, and how a
figure's rounds are printed."""
import statistics


def rotated(items, round_number):
    """items with the round's contender first, so that none always runs first."""
    k = round_number % len(items)
    return items[k:] + items[:k]


def spread(values, scale=1.0, fmt="{:.1f}"):
    """median [lowest-highest] of the values, each divided by scale."""
    values = [v / scale for v in values if v is not None]
    if not values:
        return "-"
    return f"{fmt.format(statistics.median(values))} [{fmt.format(min(values))}-{fmt.format(max(values))}]"
