"""What the ladder admits: its conditions, the hardened compile step and its ledger, and the sources that keep a match from replaying the same."""
