"""The version in VERSION reaches the package and the compiled core alike,
and a core of another build is refused at import."""

import pathlib

import pytest

import quorl

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_package_and_core_report_the_version_file():
    want = (ROOT / "VERSION").read_text().strip()
    assert quorl.__version__ == want
    assert quorl.ffi.string(quorl.lib.quorl_version()).decode() == want


def test_core_of_another_version_is_refused(monkeypatch):
    monkeypatch.setattr(quorl, "__version__", "0.0.0-other")
    with pytest.raises(ImportError, match=r"quorl 0\.0\.0-other .* core of version"):
        quorl._check_core()


def test_core_without_a_version_is_refused(monkeypatch):
    class OldCore:  # a module built before the core reported its version
        pass

    monkeypatch.setattr(quorl, "lib", OldCore())
    with pytest.raises(ImportError, match="core of version unknown"):
        quorl._check_core()
