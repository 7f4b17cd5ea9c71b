
import pytest
import zorva.common
import zorva_test_consumer as consumer

from ..helpers import capsule_name

SIGNATURE = "int (uint32_t)"


@pytest.mark.parametrize("x, expected", [
    (0, 0), (1, 1), (2, 1), (3, 0), (6, 0), (1024, 1), (2147483648, 1), (4294967295, 0),
])
def test_is_power_of_two_through_the_export(x, expected):
    assert consumer.is_power_of_two(x) == expected


def test_capi_table_holds_one_capsule_named_by_its_signature():
    capi = zorva.common.__pyx_capi__
    assert list(capi) == ["is_power_of_two"]
    assert capsule_name(capi["is_power_of_two"]) == SIGNATURE


def test_no_python_level_names():
    assert [n for n in vars(zorva.common) if not n.startswith("__")] == []


@pytest.mark.parametrize("signature", ["int(uint32_t)", "int (int32_t)", "int (uint32_t) ", ""])
def test_capsule_api_refuses_a_mistyped_signature(signature):
    with pytest.raises(ValueError, match="incorrect name"):
        consumer.import_function("zorva.common", "is_power_of_two", signature)
    assert consumer.import_function("zorva.common", "is_power_of_two", SIGNATURE) != 0


def test_missing_export_is_an_import_error():
    with pytest.raises(ImportError, match="does not export expected C function nope"):
        consumer.import_function("zorva.common", "nope", SIGNATURE)
