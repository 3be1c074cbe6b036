"""A griffe extension for the API page (mkdocs.yml loads it): the stubs give
`pcmflux`'s signatures and types, the compiled module its full docstrings.

griffe merges the stub package into what it inspects of the module, and a
stub's docstring wins over the module's. The stubs carry one-line summaries;
the module's own docstrings say more, so for every object the module documents
at greater length, its docstring is the one shown.
"""
from __future__ import annotations

import importlib

import griffe


class RuntimeDocstrings(griffe.Extension):
    def on_package(self, *, pkg: griffe.Module, **kwargs: object) -> None:
        if pkg.name != "pcmflux":
            return
        module = importlib.import_module("pcmflux")
        self._visit(pkg, module)

    def _visit(self, obj: griffe.Object, runtime: object) -> None:
        doc = getattr(runtime, "__doc__", None)
        if isinstance(doc, str) and doc.strip() and not isinstance(runtime, type(griffe)):
            current = obj.docstring.value if obj.docstring else ""
            if len(doc.strip()) > len(current):
                obj.docstring = griffe.Docstring(doc.strip(), parent=obj)
        for name, member in obj.members.items():
            # Dunders (__new__ among them) would bring object's generic text.
            if member.is_alias or name.startswith("_"):
                continue
            if hasattr(runtime, name):
                self._visit(member, getattr(runtime, name))
