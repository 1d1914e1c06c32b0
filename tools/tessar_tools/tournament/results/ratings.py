"""Standings: win/loss records and Plackett-Luce ratings (openskill).

Finished matches are rated in schedule order, not in the order they happened
to finish, so the same results give the same ratings whichever workers
played them. A forfeit is a win and a loss like any other; a match in which
both bots failed is a loss for each in the record and leaves the ratings
alone (it says nothing about which is stronger); a fault counts for nobody.
"""

from __future__ import annotations

from dataclasses import dataclass, field

from ..store import MatchRow


@dataclass
class Standing:
    bot: str
    mu: float
    sigma: float
    played: int = 0  # matches that count: won, lost or drawn
    wins: int = 0
    losses: int = 0
    draws: int = 0
    forfeits: int = 0  # losses by the bot's own failure
    faults: int = 0  # matches that did not count

    @property
    def rating(self) -> float:
        """The conservative estimate mu - 3 sigma, by which bots are ranked."""
        return self.mu - 3 * self.sigma

    def as_dict(self) -> dict:
        return {"bot": self.bot, "rating": self.rating, "mu": self.mu, "sigma": self.sigma,
                "played": self.played, "wins": self.wins, "losses": self.losses, "draws": self.draws,
                "forfeits": self.forfeits, "faults": self.faults}


@dataclass
class Standings:
    table: list[Standing]  # best first
    history: dict[str, list[float]] = field(default_factory=dict)  # bot -> rating after each rated match


def standings(bots: list[str], rows: list[MatchRow]) -> Standings:
    from openskill.models import PlackettLuce  # slow to import; only the tournament needs it

    model = PlackettLuce()
    ratings = {bot: model.rating(name=bot) for bot in bots}
    records = {bot: Standing(bot, ratings[bot].mu, ratings[bot].sigma) for bot in bots}
    history = {bot: [ratings[bot].ordinal()] for bot in bots}
    for row in sorted((r for r in rows if r.status == "finished"), key=lambda r: r.id):
        a, b = records[row.bot_a], records[row.bot_b]
        if row.outcome == "fault":
            a.faults += 1
            b.faults += 1
            continue
        if row.outcome == "both_failed":
            for record in (a, b):
                record.played += 1
                record.losses += 1
                record.forfeits += 1
            continue
        a.played += 1
        b.played += 1
        if row.winner == "draw":
            a.draws += 1
            b.draws += 1
            ranks = [0, 0]
        else:
            winner, loser = (a, b) if row.winner == "A" else (b, a)
            winner.wins += 1
            loser.losses += 1
            if row.outcome == "forfeit":
                loser.forfeits += 1
            ranks = [0, 1] if row.winner == "A" else [1, 0]
        [[ratings[a.bot]], [ratings[b.bot]]] = model.rate(
            [[ratings[a.bot]], [ratings[b.bot]]], ranks=ranks)
        for bot in bots:
            history[bot].append(ratings[bot].ordinal())
    for bot, record in records.items():
        record.mu, record.sigma = ratings[bot].mu, ratings[bot].sigma
    table = sorted(records.values(), key=lambda s: (-s.rating, -s.wins, s.bot))
    return Standings(table, history)
