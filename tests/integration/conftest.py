"""Shared pytest fixtures for the integration suites.

Suites find the built programs through PAGORA_BIN_DIR, which CTest sets; run by hand with
PAGORA_BIN_DIR=build/bin /usr/bin/python3 -m pytest tests/integration/test_x.py
"""
import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def bin_dir() -> pathlib.Path:
    d = pathlib.Path(os.environ.get("PAGORA_BIN_DIR", ROOT / "build" / "bin"))
    if not d.is_dir():
        pytest.fail(f"built programs not found in {d}; build first or set PAGORA_BIN_DIR")
    return d


@pytest.fixture()
def clean_env(tmp_path):
    """An environment without Pagora's variables, with HOME in a fresh folder."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUILLON_")}
    home = tmp_path / "home"
    home.mkdir()
    env["HOME"] = str(home)
    return env
