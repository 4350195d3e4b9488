"""The type stubs describe the extension as it is: every public module attribute, class member
and parameter list of the runtime objects has its counterpart in quillrace.pyi, and nothing
more. (mypy checks a typed program against the same stubs in the test command.)"""

import ast
import inspect
from pathlib import Path

import pytest

import quillrace

STUB = Path(__file__).resolve().parents[2] / "python" / "quillrace.pyi"


def stub_tree():
    return ast.parse(STUB.read_text())


def members(body):
    """Public names defined in a stub class or module body: functions, properties, classes
    and annotated attributes (properties appear once, with their getter)."""
    out = {}
    for node in body:
        if isinstance(node, ast.FunctionDef) and node.name not in out:
            out[node.name] = node
        elif isinstance(node, ast.ClassDef):
            out[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            out[node.target.id] = node
    return {k: v for k, v in out.items() if not k.startswith("_") or k == "__init__"}


def stub_parameters(fn):
    args = fn.args
    names = [a.arg for a in args.posonlyargs + args.args]
    decorators = {d.id for d in fn.decorator_list if isinstance(d, ast.Name)}
    if "staticmethod" not in decorators and names[:1] == ["self"]:
        names = names[1:]
    with_default = names[len(names) - len(args.defaults):] if args.defaults else []
    return [(n, n in with_default) for n in names]


def runtime_parameters(obj):
    params = list(inspect.signature(obj).parameters.values())
    if params and params[0].name == "self":
        params = params[1:]
    return [(p.name, p.default is not inspect.Parameter.empty) for p in params]


def public(obj):
    return {n for n in dir(obj) if not n.startswith("_")}


def pairs():
    """(runtime object, stub body, path) for the module and every namespace and class."""
    tree = stub_tree()
    top = members(tree.body)
    grbl = members(top["grbl"].body)
    out = [(quillrace, tree.body, "quillrace"), (quillrace.grbl, top["grbl"].body, "grbl")]
    for name in ("types", "parser"):
        out.append((getattr(quillrace.grbl, name), grbl[name].body, f"grbl.{name}"))
    for name in ("GrblSession", "MockTransport"):
        out.append((getattr(quillrace.grbl, name), grbl[name].body, f"grbl.{name}"))
    types = members(grbl["types"].body)
    for name in ("DeviceStatus", "DeviceError", "DeviceState"):
        out.append((getattr(quillrace.grbl.types, name), types[name].body, f"grbl.types.{name}"))
    return out


@pytest.mark.parametrize("runtime, body, path", pairs(), ids=lambda v: v if isinstance(v, str) else "")
def test_stub_names_match_the_runtime(runtime, body, path):
    stub_names = set(members(body)) - {"__init__"}
    assert stub_names == public(runtime), path


@pytest.mark.parametrize("runtime, body, path", pairs(), ids=lambda v: v if isinstance(v, str) else "")
def test_stub_signatures_match_the_runtime(runtime, body, path):
    for name, node in members(body).items():
        if not isinstance(node, ast.FunctionDef):
            continue
        decorators = {d.id for d in node.decorator_list if isinstance(d, ast.Name)}
        if "property" in decorators:
            assert not inspect.isroutine(inspect.getattr_static(runtime, name)), (
                f"{path}.{name} is a method, not a property")
            continue
        target = runtime if name == "__init__" else getattr(runtime, name)
        assert stub_parameters(node) == runtime_parameters(target), f"{path}.{name}"
