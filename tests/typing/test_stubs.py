"""The type stubs shipped with the package: they match the built modules and pass mypy."""
import ast
import importlib
import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
PY_TPFLAGS_BASETYPE = 1 << 10


def stub_of(module):
    path = pathlib.Path(module.__file__).parent / (module.__name__.rpartition(".")[2] + ".pyi")
    assert path.is_file(), f"{module.__name__} ships no stub beside it"
    return ast.parse(path.read_text())


def visible(name, owner=None):
    # Public names, and the class-private methods that subclasses may replace.
    return not name.startswith("_") or (owner is not None and name.startswith(f"_{owner}__"))


def defined_names(body, owner=None):
    names = set()
    for node in body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets if isinstance(t, ast.Name))
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            # Only `import x as y` names a module attribute; plain imports serve the stub.
            names.update(alias.asname for alias in node.names if alias.asname)
    return {name for name in names if visible(name, owner)}


def split_parameters(text):
    """Names and default texts of a signature line's parameters ("int x=1" -> ("x", "1"))."""
    inner = text[text.index("(") + 1:text.rindex(")")]
    parts, depth, quoted, current = [], 0, None, ""
    for char in inner:
        if quoted:
            quoted = None if char == quoted else quoted
        elif char in "'\"":
            quoted = char
        elif char in "([":
            depth += 1
        elif char in ")]":
            depth -= 1
        elif char == "," and depth == 0:
            parts.append(current)
            current = ""
            continue
        current += char
    parts.append(current)
    result = []
    for part in filter(None, (p.strip() for p in parts)):
        declaration, _, default = part.partition("=")
        result.append((declaration.split()[-1], default or None))
    return result


def stub_parameters(function):
    args = function.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    result = [(arg.arg, None if d is None else ast.unparse(d)) for arg, d in zip(positional, defaults)]
    if args.vararg:
        result.append(("*" + args.vararg.arg, None))
    return result


def assert_same_signature(doc_line, function, where):
    documented = split_parameters(doc_line.split(" -> ")[0])
    stubbed = stub_parameters(function)
    assert [n for n, _ in stubbed] == [n for n, _ in documented], where
    for (name, stub_default), (_, doc_default) in zip(stubbed, documented):
        if stub_default != "...":
            assert stub_default == doc_default, f"{where}: default of {name}"


def test_stub_matches_module(module_name, short_name):
    module = importlib.import_module(module_name)
    tree = stub_of(module)
    assert defined_names(tree.body) == {n for n in vars(module) if visible(n)}, "module-level names"
    for node in (n for n in tree.body if isinstance(n, ast.ClassDef)):
        cls = getattr(module, node.name)
        if issubclass(cls, int) and hasattr(cls, "__members__"):
            assert defined_names(node.body) == set(cls.__members__), node.name
            continue
        assert defined_names(node.body, node.name) == {n for n in vars(cls) if visible(n, node.name)}, node.name
        final = any(ast.unparse(d) in ("final", "typing.final") for d in node.decorator_list)
        if cls.__module__ == module_name and not issubclass(cls, BaseException):
            assert final == (not cls.__flags__ & PY_TPFLAGS_BASETYPE), f"{node.name}: @final"
        # Every documented signature line is the stub's signature, defaults included.
        functions = {f.name: f for f in node.body if isinstance(f, (ast.FunctionDef, ast.AsyncFunctionDef))}
        for name, function in functions.items():
            if name == "__init__":
                doc = vars(cls).get("__init__").__doc__ if "PyLogHandler" == node.name else cls.__doc__
                if not doc or "(" not in doc.splitlines()[0]:
                    continue
                line = doc.splitlines()[0]
                if not line.startswith(node.name + ".__init__"):
                    line = line.replace("(", "(self, ", 1) if "()" not in line else line.replace("()", "(self)")
                assert_same_signature(line, function, f"{node.name}.__init__")
            elif name in vars(cls) and getattr(vars(cls)[name], "__doc__", None):
                line = vars(cls)[name].__doc__.splitlines()[0]
                if line.startswith((f"{name}(", f"{node.name}.{name}(")):  # properties carry prose
                    assert_same_signature(line, function, f"{node.name}.{name}")


def test_package_is_marked_typed():
    import zorva

    assert (pathlib.Path(zorva.__file__).parent / "py.typed").is_file()


def mypy(*args, cwd):
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed")
    # The checker is a plain program: no sanitizer runtime or allocator settings of this run.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC", "PYTHONPATH")}
    env["MYPYPATH"] = str(REPO / "python")
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--python-version", f"{sys.version_info.major}.{sys.version_info.minor}",
         "--cache-dir", str(cwd / ".mypy_cache"), "--no-error-summary", *args],
        capture_output=True, text=True, env=env, cwd=cwd, timeout=240,
    )


def test_mypy_accepts_stubs_and_examples(tmp_path):
    result = mypy("--strict", "-p", "zorva", cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    sources = [REPO / "examples" / "demo.py", REPO / "tests" / "typing" / "usage.py"]
    result = mypy("--strict", "--warn-unused-ignores", "--allow-untyped-defs", "--allow-untyped-calls",
                  "--ignore-missing-imports", *map(str, sources), cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
