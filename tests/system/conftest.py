"""Shared fixtures of the system tests: where the built programs are, and a
fresh directory per test."""
import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def build_dir() -> pathlib.Path:
    env = os.environ.get("TARN_BINARY_DIR")
    return pathlib.Path(env) if env else ROOT / "build" / "asan"


@pytest.fixture
def program():
    """program("noisefill") -> path of a built program, or skip the test."""

    def find(name: str) -> pathlib.Path:
        bins = sorted(p for p in (build_dir() / "bin").glob("*") if p.is_dir())
        libs = sorted(p for p in (build_dir() / "lib").glob("*") if p.is_dir())
        built = [d / name for d in bins + [build_dir() / "bin"] + libs
                 + [build_dir() / "fuzz", build_dir() / "bench"]]
        built = [p for p in built if p.is_file() and os.access(p, os.X_OK)]
        assert built, f"program {name} is not built in {build_dir()}"
        return built[0]

    return find
