"""The allocation counters of the default build."""

import pytest

from tallyframe import _korrel


def test_default_build_reports_counting_disabled():
    stats = _korrel.alloc_stats()
    if stats["enabled"]:
        pytest.skip("module built with allocation counting")
    assert stats == {
        "enabled": False,
        "live_bytes": 0,
        "peak_bytes": 0,
        "total_allocated_bytes": 0,
        "allocations": 0,
        "frees": 0,
    }
    assert list(stats) == [
        "enabled",
        "live_bytes",
        "peak_bytes",
        "total_allocated_bytes",
        "allocations",
        "frees",
    ]
    assert _korrel.reset_alloc_peak() is None


@pytest.mark.parametrize("function", [_korrel.alloc_stats, _korrel.reset_alloc_peak])
def test_arguments_are_refused(function):
    with pytest.raises(TypeError):
        function(1)
    with pytest.raises(TypeError):
        function(x=1)
