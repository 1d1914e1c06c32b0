"""Shared fixtures of the Python tests."""

from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def repo_root() -> Path:
    """The checkout: proto/, maps/, py/ and tools/ live here."""
    return REPO_ROOT
