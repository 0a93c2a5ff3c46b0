import os
import sys
from pathlib import Path

import pytest

# The host application supplies refdata and lookup_setup; host/ holds stand-ins.
_HOST = str(Path(__file__).resolve().parents[1] / "host")
if _HOST not in sys.path:
    sys.path.insert(0, _HOST)

try:
    from hypothesis import HealthCheck, settings
except ImportError:
    pass
else:
    settings.register_profile("default", deadline=None)
    # Sanitizer builds run far slower than a release build.
    settings.register_profile(
        "ci",
        max_examples=30,
        deadline=None,
        suppress_health_check=[HealthCheck.too_slow],
    )
    settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "default"))


@pytest.fixture(scope="session")
def kvdt_dir() -> Path:
    # Sample files live beside the repository and are never copied into it.
    path = Path(__file__).resolve().parents[2] / "shared" / "data" / "kvdt"
    if not path.is_dir():
        pytest.skip(f"KVDT sample files not found in {path}")
    return path


@pytest.fixture(scope="session")
def kvdt_files(kvdt_dir: Path) -> list[Path]:
    files = sorted(kvdt_dir.glob("*.con"))
    if not files:
        pytest.skip(f"no *.con files in {kvdt_dir}")
    return files
