"""What every extension module of the package does while it is loaded."""
import importlib
import importlib.machinery
import sys
import warnings

import pytest
import zorva_frame_testing as ft
import zorva_test_consumer as consumer

INTERPRETER_CHANGE = "Interpreter change detected - this module can only be loaded into one interpreter per process."

# A legacy sub-interpreter shares the main interpreter's lock, so the module's own
# create step is what refuses it (an isolated one is refused by the interpreter first).
IN_SUBINTERPRETER = """
import _interpreters
iid = _interpreters.create(_interpreters.new_config("legacy"))
failure = _interpreters.exec(iid, "import {module_name}")
_interpreters.destroy(iid)
"""


def test_reimport_returns_the_same_module_without_rebuilding(module_name, short_name):
    first = importlib.import_module(module_name)
    test_dict, capi = first.__test__, getattr(first, "__pyx_capi__", None)
    del sys.modules[module_name]
    second = importlib.import_module(module_name)
    assert second is first
    assert second.__test__ is test_dict
    assert getattr(second, "__pyx_capi__", None) is capi
    assert sys.modules[module_name] is first


def test_frame_attributes(module_name, short_name):
    module = importlib.import_module(module_name)
    assert module.__builtins__ is importlib.import_module("builtins")
    assert module.__test__ == {}
    assert module.__name__ == module_name
    assert module.__package__ == module_name.rpartition(".")[0]
    assert module.__file__ == module.__spec__.origin
    assert isinstance(module.__loader__, importlib.machinery.ExtensionFileLoader)


def test_exec_on_another_module_object_is_refused(module_name, short_name):
    module = importlib.import_module(module_name)
    message = f"Module '{short_name}' has already been imported. Re-initialisation is not supported."
    with pytest.raises(RuntimeError) as raised:
        consumer.exec_on_new_module(module)
    assert str(raised.value) == message


def test_subinterpreter_after_main_is_refused(run_python, module_name, short_name):
    result = run_python(f"import {module_name}\n" + IN_SUBINTERPRETER.format(module_name=module_name) + """
assert failure.type.__name__ == "ImportError", failure
print(failure.msg)
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == INTERPRETER_CHANGE


def test_main_after_subinterpreter_is_refused(run_python, module_name, short_name):
    result = run_python(IN_SUBINTERPRETER.format(module_name=module_name) + f"""
assert failure is None, failure
try:
    import {module_name}
except ImportError as e:
    print(e)
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == INTERPRETER_CHANGE


def test_import_with_warnings_as_errors_warns_nothing(run_python, module_name, short_name):
    result = run_python(f"import {module_name}", "-W", "error")
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""


def line_version(major, minor, micro=0, level=0xF, serial=0):
    return major << 24 | minor << 16 | micro << 8 | level << 4 | serial


# The running interpreter's line is the one the test module was built for: patch releases and
# pre-releases of that line are the same line; any other line is not.
SAME_LINE = {
    "this interpreter": sys.hexversion,
    "first release": line_version(*sys.version_info[:2]),
    "later patch": line_version(*sys.version_info[:2], 99),
    "alpha": line_version(*sys.version_info[:2], 0, 0xA, 1),
}
OTHER_LINE = {
    "older minor": (sys.version_info.major, sys.version_info.minor - 1),
    "newer minor": (sys.version_info.major, sys.version_info.minor + 1),
    "other major": (sys.version_info.major + 1, sys.version_info.minor),
}


@pytest.mark.parametrize("version", SAME_LINE.values(), ids=SAME_LINE.keys())
def test_version_check_accepts_the_same_line(version):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert ft.version_check("zorva.common", version) is None


@pytest.mark.parametrize("line", OTHER_LINE.values(), ids=OTHER_LINE.keys())
def test_version_check_warns_on_another_line(line):
    built = f"{sys.version_info.major}.{sys.version_info.minor}"
    expected = (f"compile time Python version {built} of module 'zorva.common' does not match runtime version "
                f"{line[0]}.{line[1]}")
    with pytest.warns(RuntimeWarning) as caught:
        ft.version_check("zorva.common", line_version(*line, 3))
    assert [str(w.message) for w in caught] == [expected]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="does not match"):
            ft.version_check("zorva.common", line_version(*line))
