"""The type-import check by which a module takes another module's extension type, and
the clean-up of a module whose exec step failed."""
import sys
import types
import warnings

import pytest
import zorva_frame_testing as ft
from zorva.spsc_queue.spsc_queue import SPSCQueue

SIZE_CHANGED = ("zorva_fake.Kind size changed, may indicate binary incompatibility. "
                "Expected {} from C header, got {} from PyObject")


@pytest.fixture
def fake_module(monkeypatch):
    """A module zorva_fake whose attribute Kind the test sets."""
    module = types.ModuleType("zorva_fake")
    monkeypatch.setitem(sys.modules, "zorva_fake", module)
    return module


def test_matching_type_yields_its_method_table():
    assert ft.import_type("zorva.spsc_queue.spsc_queue", "SPSCQueue", 232) != 0


def test_not_a_type(fake_module):
    fake_module.Kind = 3
    with pytest.raises(TypeError, match=r"^zorva_fake.Kind is not a type object$"):
        ft.import_type("zorva_fake", "Kind", 16)


def test_smaller_than_expected(fake_module):
    fake_module.Kind = SPSCQueue
    with pytest.raises(ValueError) as raised:
        ft.import_type("zorva_fake", "Kind", 240)
    assert str(raised.value) == SIZE_CHANGED.format(240, 232)


def test_larger_than_expected_warns(fake_module):
    fake_module.Kind = SPSCQueue
    with pytest.warns(RuntimeWarning) as warned:
        assert ft.import_type("zorva_fake", "Kind", 200) != 0
    assert str(warned[0].message) == SIZE_CHANGED.format(200, 232)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning):
            ft.import_type("zorva_fake", "Kind", 200)


def test_type_without_method_table(fake_module):
    fake_module.Kind = type("Kind", (), {})
    with pytest.raises(KeyError, match="__pyx_vtable__"):
        ft.import_type("zorva_fake", "Kind", 16)


def test_failed_exec_cleans_up_and_a_later_import_starts_again(run_python):
    result = run_python("""
        import os, traceback
        os.environ["ZORVA_FRAME_TESTING_FAIL"] = "1"
        try:
            import zorva_frame_testing
        except RuntimeError as e:
            print(e)
            print([frame.name for frame in traceback.extract_tb(e.__traceback__)][-1])
        del os.environ["ZORVA_FRAME_TESTING_FAIL"]
        import zorva_frame_testing
        print(sorted(n for n in vars(zorva_frame_testing) if not n.startswith("_")))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:3] == [
        "exec failed on purpose", "<module init>", "['await_and_add', 'import_type', 'swallow', 'version_check']"]
