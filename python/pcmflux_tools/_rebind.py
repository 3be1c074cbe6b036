"""Rebinding names across imported modules, for the frameworks' install().

Frameworks bind their resampler classes and factories by name when their
modules are imported, so replacing one means finding every module-level
name bound to it.
"""
from __future__ import annotations

import sys
from collections.abc import Iterator
from typing import Any

__all__ = ["namespaces", "replace"]


def namespaces(exclude: dict[str, Any]) -> Iterator[dict[str, Any]]:
    """Every imported module's namespace but `exclude` (the caller's own,
    which keeps its originals and replacements under their own names)."""
    for module in list(sys.modules.values()):
        namespace = getattr(module, "__dict__", None)
        if isinstance(namespace, dict) and namespace is not exclude:
            yield namespace


def replace(old: object, new: object, exclude: dict[str, Any]) -> int:
    """Bind `new` wherever a module outside `exclude` binds `old`; returns
    the number of names rebound."""
    count = 0
    for namespace in namespaces(exclude):
        for name, value in list(namespace.items()):
            if value is old:
                namespace[name] = new
                count += 1
    return count
