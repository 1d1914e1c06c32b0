"""A sequential probability ratio test on game pairs (pentanomial model).

Two bots play pairs of games on the same map and seed with the seats
swapped. A pair scores 0, 0.5, 1, 1.5 or 2 points for the new bot, and the
counts of those five outcomes are the pentanomial result: what the seat
gives one bot on a map it gives the other in the same pair, so the pair's
score varies less than two games' and the test needs fewer games.

The test weighs H0 (Elo difference elo0) against H1 (elo1) by the
generalised log-likelihood ratio: the likeliest distribution of the five
outcomes whose mean score is that of elo0, against the one for elo1, each
found by maximum likelihood from the observed counts. It stops when the
ratio leaves Wald's bounds, log(beta / (1 - alpha)) below and
log((1 - beta) / alpha) above. Elo here is the logistic scale: a bot elo
points stronger scores 1 / (1 + 10 ** (-elo / 400)) on average.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

PAIR_SCORES = (0.0, 0.25, 0.5, 0.75, 1.0)  # the new bot's share of the pair's points
REGULARISED = 1e-3  # stands in for an outcome never seen, so that no likelihood is 0
Z95 = 1.959963984540054
BISECTION_STEPS = 200


@dataclass(frozen=True)
class Test:
    elo0: float
    elo1: float
    alpha: float
    beta: float

    def __post_init__(self) -> None:
        if not self.elo0 < self.elo1:
            raise ValueError(f"elo0 must be below elo1 ({self.elo0:g} >= {self.elo1:g})")
        if not (0 < self.alpha < 1 and 0 < self.beta < 1 and self.alpha + self.beta < 1):
            raise ValueError("alpha and beta are between 0 and 1, and their sum is below 1")

    @property
    def bounds(self) -> tuple[float, float]:
        return math.log(self.beta / (1 - self.alpha)), math.log((1 - self.beta) / self.alpha)

    def verdict(self, counts: list[int]) -> str | None:
        """"H0", "H1", or None while the evidence decides neither."""
        if not sum(counts):
            return None
        llr = log_likelihood_ratio(counts, self.elo0, self.elo1)
        lower, upper = self.bounds
        return "H1" if llr >= upper else "H0" if llr <= lower else None


def expected_score(elo: float) -> float:
    return 1 / (1 + 10 ** (-elo / 400))


def elo_of(score: float) -> float:
    """The Elo difference that scores `score` on average; +-inf at 1 and 0."""
    if score <= 0:
        return -math.inf
    if score >= 1:
        return math.inf
    return -400 * math.log10(1 / score - 1)


def _observed(counts: list[int]) -> tuple[float, list[float]]:
    if len(counts) != len(PAIR_SCORES) or any(count < 0 for count in counts):
        raise ValueError("pentanomial counts are five numbers from 0 on")
    counted = [count or REGULARISED for count in counts]
    total = sum(counted)
    return total, [count / total for count in counted]


def likeliest(observed: list[float], mean: float) -> list[float]:
    """The distribution over PAIR_SCORES with this mean that makes the
    observed frequencies likeliest: observed[i] / (1 + theta (x[i] - mean))
    with theta the root of its mean condition, found by bisection."""
    low, high = -1 / (PAIR_SCORES[-1] - mean), -1 / (PAIR_SCORES[0] - mean)
    for _ in range(BISECTION_STEPS):
        theta = (low + high) / 2
        if theta in (low, high):
            break
        slope = sum(p * (x - mean) / (1 + theta * (x - mean)) for x, p in zip(PAIR_SCORES, observed))
        if slope > 0:
            low = theta
        else:
            high = theta
    return [p / (1 + theta * (x - mean)) for x, p in zip(PAIR_SCORES, observed)]


def log_likelihood_ratio(counts: list[int], elo0: float, elo1: float) -> float:
    """How much likelier the pairs are under elo1 than under elo0 (natural log)."""
    total, observed = _observed(counts)
    under0 = likeliest(observed, expected_score(elo0))
    under1 = likeliest(observed, expected_score(elo1))
    return total * sum(p * (math.log(one) - math.log(zero)) for p, zero, one in zip(observed, under0, under1))


def elo_estimate(counts: list[int]) -> tuple[float, float, float]:
    """The Elo difference the pairs show, with its 95 % interval (low, high)."""
    total = sum(counts)
    if not total:
        return 0.0, -math.inf, math.inf
    score = sum(count * x for count, x in zip(counts, PAIR_SCORES)) / total
    variance = sum(count * (x - score) ** 2 for count, x in zip(counts, PAIR_SCORES)) / total
    margin = Z95 * math.sqrt(variance / total)
    return elo_of(score), elo_of(score - margin), elo_of(score + margin)


Z_ONE_SIDED = {0.01: 2.3263478740408408, 0.025: 1.959963984540054, 0.05: 1.6448536269514722,
               0.1: 1.2815515655446004}


def fixed_pairs(counts: list[int], test: Test) -> int | None:
    """About how many pairs a schedule of fixed size would need to tell
    elo0 from elo1 with the same error rates, at the spread of pair scores
    seen in `counts`: n = ((z_alpha + z_beta) sd / (s1 - s0))^2. None when
    the pairs do not vary or an error rate has no tabled quantile."""
    total = sum(counts)
    if not total or test.alpha not in Z_ONE_SIDED or test.beta not in Z_ONE_SIDED:
        return None
    score = sum(count * x for count, x in zip(counts, PAIR_SCORES)) / total
    variance = sum(count * (x - score) ** 2 for count, x in zip(counts, PAIR_SCORES)) / total
    if variance == 0:
        return None
    gap = expected_score(test.elo1) - expected_score(test.elo0)
    return math.ceil(((Z_ONE_SIDED[test.alpha] + Z_ONE_SIDED[test.beta]) * math.sqrt(variance) / gap) ** 2)
