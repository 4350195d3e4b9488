"""The modules of quillrace_tools import one another in one direction only: no circle, counting
the imports inside functions too (a circle that only works because one side imports late breaks
as soon as someone moves that import)."""

import ast
import os

PACKAGE = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", "..", "python",
                                        "quillrace_tools"))


def _modules(root: str) -> dict:
    """Dotted name (relative to the package) -> file, packages named by their directory."""
    out = {}
    for folder, _, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        parts = [] if rel == "." else rel.split(os.sep)
        for name in files:
            if name.endswith(".py"):
                stem = name[:-3]
                out[".".join(parts + ([] if stem == "__init__" else [stem]))] = \
                    os.path.join(folder, name)
    return out


def import_graph(root: str = PACKAGE) -> dict:
    """Module -> the modules of the package it imports (anywhere in its file)."""
    modules = _modules(root)
    graph: dict = {}
    for name, path in modules.items():
        is_package = path.endswith("__init__.py")
        here = name.split(".") if name else []
        package = here if is_package else here[:-1]
        with open(path, encoding="utf-8") as f:
            tree = ast.parse(f.read(), path)
        found = set()
        for node in ast.walk(tree):
            if isinstance(node, ast.ImportFrom) and node.level:
                base = package[:len(package) - (node.level - 1)] if node.level > 1 else package
                target = base + (node.module.split(".") if node.module else [])
            elif isinstance(node, ast.ImportFrom) and (node.module or "").startswith(
                    "quillrace_tools"):
                target = node.module.split(".")[1:]
            elif isinstance(node, ast.Import):
                names = [a.name.split(".")[1:] for a in node.names
                         if a.name.split(".")[0] == "quillrace_tools"]
                found.update(".".join(t) for t in names if ".".join(t) in modules)
                continue
            else:
                continue
            dotted = ".".join(target)
            # `from . import x` names a submodule when there is one, else something the package
            # itself defines.
            subs = [".".join(target + [a.name]) for a in node.names]
            subs = [s for s in subs if s in modules]
            found.update(subs if subs else [dotted])
        found.discard(name)
        graph[name] = {m for m in found if m in modules}
    return graph


def find_cycle(graph: dict):
    """One import circle as a list of modules, or None."""
    state: dict = {}
    stack: list = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def test_no_import_circle():
    graph = import_graph()
    assert "planner" in graph and graph["planner"], "the graph reads the package's imports"
    cycle = find_cycle(graph)
    assert cycle is None, "import circle: " + " -> ".join(m or "quillrace_tools" for m in cycle)


def test_the_cycle_check_finds_a_circle():
    assert find_cycle({"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": set()}) == ["a", "b", "c", "a"]
    assert find_cycle({"a": {"b"}, "b": set(), "c": {"a", "b"}}) is None


def test_the_shared_line_reader_imports_nothing_of_the_package():
    assert import_graph()["gcode_line"] == set()
