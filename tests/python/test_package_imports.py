"""The package's modules import one another without a cycle, counting the imports made inside
functions too (a cycle through a late import still ties the two modules into one), and no
module imports another module's private names."""

import ast
import os

import pytest

PACKAGE_DIR = os.path.join(os.path.dirname(__file__), "..", "..", "python", "kelbrac")


def _modules():
    """{dotted name: file} of every module of the package (a package is its __init__)."""
    found = {}
    for folder, _dirs, files in os.walk(PACKAGE_DIR):
        rel = os.path.relpath(folder, os.path.dirname(PACKAGE_DIR))
        package = rel.replace(os.sep, ".")
        for name in files:
            if name.endswith(".py"):
                dotted = package if name == "__init__.py" else f"{package}.{name[:-3]}"
                found[dotted] = os.path.join(folder, name)
    return found


def _imports(module: str, path: str, modules):
    """(imported module, names taken from it) of every import statement of a module."""
    with open(path, encoding="utf-8") as fh:
        tree = ast.parse(fh.read(), path)
    package = module if path.endswith("__init__.py") else module.rpartition(".")[0]
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                yield alias.name, ()
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = package.split(".")
                base = base[:len(base) - node.level + 1]
                target = ".".join(base + ([node.module] if node.module else []))
            else:
                target = node.module
            names = [a.name for a in node.names]
            submodules = [f"{target}.{n}" for n in names if f"{target}.{n}" in modules]
            yield target, [n for n in names if f"{target}.{n}" not in modules]
            for sub in submodules:
                yield sub, ()


def _graph():
    """{module: set of package modules it makes Python run}: the module named by an import,
    and the packages above it that the importer is not itself inside of."""
    modules = _modules()
    graph = {m: set() for m in modules}
    private = []
    for module, path in modules.items():
        for target, names in _imports(module, path, modules):
            if target not in modules:
                continue
            parts = target.split(".")
            for i in range(1, len(parts) + 1):
                step = ".".join(parts[:i])
                if step in modules and step != module and not (module + ".").startswith(step + "."):
                    graph[module].add(step)
            private += [f"{module} imports {target}.{n}" for n in names
                        if n.startswith("_") and not n.startswith("__") and target != module]
    return graph, private


def _cycle(graph):
    """One import cycle as a list of modules, or None."""
    state = {}
    stack = []

    def visit(m):
        state[m] = "open"
        stack.append(m)
        for n in sorted(graph[m]):
            if state.get(n) == "open":
                return stack[stack.index(n):] + [n]
            if n not in state:
                found = visit(n)
                if found:
                    return found
        stack.pop()
        state[m] = "done"
        return None

    for m in sorted(graph):
        if m not in state:
            found = visit(m)
            if found:
                return found
    return None


def test_the_walk_sees_the_package():
    graph, _ = _graph()
    assert {"kelbrac", "kelbrac.cli", "kelbrac.search", "kelbrac.sharded.engine"} <= set(graph)
    assert "kelbrac.search" in graph["kelbrac.database"]


@pytest.mark.parametrize("graph, cycle", [
    ({"a": {"b"}, "b": {"c"}, "c": {"a"}}, ["a", "b", "c", "a"]),
    ({"a": {"b"}, "b": set()}, None),
])
def test_the_cycle_finder(graph, cycle):
    assert _cycle(graph) == cycle


def test_no_import_cycle():
    graph, _ = _graph()
    cycle = _cycle(graph)
    assert cycle is None, "import cycle: " + " -> ".join(cycle)


def test_no_private_name_crosses_modules():
    _, private = _graph()
    assert private == []


def test_every_package_is_installed():
    """The installed package (pyproject.toml) holds every subpackage of the source tree."""
    import re

    with open(os.path.join(PACKAGE_DIR, "..", "..", "pyproject.toml"), encoding="utf-8") as fh:
        listed = re.search(r"^packages = \[(.*)\]", fh.read(), re.M).group(1)
    installed = {name.strip().strip('"') for name in listed.split(",")}
    packages = {m for m, path in _modules().items() if path.endswith("__init__.py")}
    assert packages <= installed
