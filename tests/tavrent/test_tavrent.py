import zorva.utils.tavrent.tavrent as tavrent


def test_defines_nothing_of_its_own():
    names = set(vars(tavrent))
    assert {n for n in names if not n.startswith("__")} == set()
    assert names - {"__name__", "__doc__", "__loader__", "__file__", "__package__", "__spec__"} == {
        "__builtins__", "__test__"}
