import zorva.utils.tavrent.tavrent as tavrent


def test_defines_nothing_of_its_own():
    names = set(vars(tavrent))
    assert {n for n in names if not n.startswith("__")} == set()
    assert names - {"__name__", "__doc__", "__loader__", "__file__", "__package__", "__spec__"} == {
        "__builtins__", "__test__"}


def test_loads_the_logging_core_beside_the_lumbrell_module(run_python):
    result = run_python("""
        import pathlib
        import zorva.utils.tavrent.tavrent as tavrent
        lib = [line.split()[-1] for line in open("/proc/self/maps") if "liblumbrell.so" in line]
        assert "zorva.lumbrell.lumbrell" not in __import__("sys").modules
        package = pathlib.Path(tavrent.__file__).parents[2]
        print(pathlib.Path(lib[0]).parent == package / "lumbrell", pathlib.Path(lib[0]).name.startswith("liblumbrell.so.0"))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "True"]
