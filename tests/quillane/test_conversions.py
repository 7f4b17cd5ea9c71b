"""CBufferView and the four exported conversions, used as a native producer uses them."""
import copy
import pickle

import pytest
import zorva_test_consumer as consumer
import zorva.utils.quillane.quillane as quillane
from zorva.utils.quillane.quillane import CBufferView

SIGNATURES = {
    "obj_to_cbuf": "int (PyObject *, PyObject **, char const **, size_t *)",
    "buf_to_cbuf": "int (PyObject *, Py_buffer *, char const **, size_t *)",
    "bytes_to_cbuf": "int (PyObject *, char const **, size_t *)",
    "str_to_cbuf": "int (PyObject *, char const **, size_t *)",
}


def test_exports_in_order_with_their_signatures():
    assert list(quillane.__pyx_capi__) == list(SIGNATURES)
    for name, signature in SIGNATURES.items():
        assert consumer.import_function(quillane.__name__, name, signature) != 0
    with pytest.raises(ValueError):
        consumer.import_function(quillane.__name__, "str_to_cbuf", "int (PyObject *)")


@pytest.mark.parametrize("name, obj, expected", [
    ("obj_to_cbuf", [1, 2, 3], b"\x01\x02\x03"),
    ("obj_to_cbuf", bytearray(b"ab"), b"ab"),
    ("buf_to_cbuf", memoryview(b"xyz")[1:], b"yz"),
    ("buf_to_cbuf", bytearray(), b""),
    ("bytes_to_cbuf", b"raw\x00bytes", b"raw\x00bytes"),
    ("str_to_cbuf", "\u00e9", b"\xc3\xa9"),
    ("str_to_cbuf", "", b""),
])
def test_conversions(name, obj, expected):
    assert consumer.convert(name, obj) == expected


@pytest.mark.parametrize("name, obj, error", [
    ("obj_to_cbuf", 3, TypeError),
    ("buf_to_cbuf", "text", TypeError),
    # Anything but bytes is refused rather than read as foreign memory.
    ("bytes_to_cbuf", "text", TypeError),
    ("bytes_to_cbuf", bytearray(b"ab"), TypeError),
    ("str_to_cbuf", "\ud800", UnicodeEncodeError),
    ("str_to_cbuf", b"bytes", TypeError),
])
def test_conversion_errors(name, obj, error):
    with pytest.raises(error):
        consumer.convert(name, obj)


@pytest.mark.parametrize("args, kind, loader", [
    ((), 4, "_load"),
    ((0,), 0, "_load_bytes"),
    ((1,), 1, "_load_str"),
    ((2,), 2, "_load_buf"),
    ((3,), 3, "_load_obj"),
    ((7,), 7, "_load"),
    ((-1,), -1, "_load"),
    ((2.9,), 2, "_load_buf"),
])
def test_kind_selects_the_loader(args, kind, loader):
    assert consumer.view_state(CBufferView(*args)) == (kind, loader, True, 0, False, False)


@pytest.mark.parametrize("args, kwargs, error, message", [
    (("1",), {}, TypeError, "an integer is required"),
    ((2**31,), {}, OverflowError, "value too large to convert to int"),
    ((1, 2), {}, TypeError, "at most 1"),
    ((), {"kind": 1}, TypeError, "kind"),
])
def test_construction_errors(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        CBufferView(*args, **kwargs)


def test_docstring_and_pickling_refused():
    assert CBufferView.__doc__ == "CBufferView(int msg_kind=4) -> None"
    for dump in (pickle.dumps, copy.copy):
        with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
            dump(CBufferView())


@pytest.mark.parametrize("obj, expected, held, holder", [
    (b"bytes", b"bytes", False, False),
    ("str \u00e9", "str \u00e9".encode(), False, False),
    ("", b"", False, False),
    (bytearray(b"array"), b"array", True, False),
    (memoryview(b"view"), b"view", True, False),
    ([1, 2, 3], b"\x01\x02\x03", False, True),
])
def test_auto_load_paths(obj, expected, held, holder):
    view = CBufferView()
    assert consumer.view_load(view, obj) == expected
    assert consumer.view_state(view) == (4, "_load", False, len(expected), held, holder)


@pytest.mark.parametrize("entry, obj, error", [
    ("_load", 5, TypeError),
    ("_load_str", "\ud800", UnicodeEncodeError),
    ("_load_str", b"bytes", TypeError),
    ("_load_bytes", "text", TypeError),
    ("_load_buf", 5, TypeError),
    ("_load_obj", object(), TypeError),
])
def test_failed_loads_leave_nothing_to_push(entry, obj, error):
    view = CBufferView()
    consumer.view_load(view, b"earlier")
    with pytest.raises(error) as raised:
        consumer.view_load(view, obj, entry)
    assert consumer.view_state(view)[2:4] == (True, 0)
    # The traceback names the method, _load above the inner one.
    names = []
    tb = raised.value.__traceback__
    while tb:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    assert entry in names


def test_reloading_a_buffer_releases_the_first():
    first, second = bytearray(b"one"), bytearray(b"two")
    view = CBufferView(2)
    consumer.view_load(view, first)
    with pytest.raises(BufferError):
        first.extend(b"!")  # exported while the view holds it
    assert consumer.view_load(view, second) == b"two"
    first.extend(b"!")
    with pytest.raises(BufferError):
        second.extend(b"!")
    del view
    second.extend(b"!")


def test_bytes_load_keeps_a_held_buffer_until_destruction():
    array = bytearray(b"held")
    view = CBufferView()
    consumer.view_load(view, array)
    assert consumer.view_load(view, b"then bytes") == b"then bytes"
    with pytest.raises(BufferError):
        array.extend(b"!")
    del view
    array.extend(b"!")


def test_view_without_init_refuses_to_load():
    view = CBufferView.__new__(CBufferView)
    assert consumer.view_state(view)[2:] == (True, 0, False, False)
    with pytest.raises(RuntimeError, match="__init__ did not run"):
        consumer.view_load(view, b"x")
