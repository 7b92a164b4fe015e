"""The detector's categories and their vertex-slot counts."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Iterable, Mapping, Optional, Union

import numpy as np


@dataclass(frozen=True)
class ClassSpec:
    """One category: its id (1..K), its name and the vertex count of its polylines."""

    id: int
    name: str
    n_points: int


class LabelSpace:
    """Categories 1..K, each with a fixed vertex count; `p_max` vertex slots per polyline.

    Built from class dicts ({"id", "name", "n_points"}) or `ClassSpec` records. Ids must be
    exactly 1..K (in any order); `classes` keeps the order given.
    """

    def __init__(self, classes: Iterable[Union[Mapping, ClassSpec]], p_max: Optional[int] = None):
        specs = []
        for c in classes:
            if isinstance(c, ClassSpec):
                specs.append(c)
            else:
                specs.append(ClassSpec(int(c["id"]), str(c["name"]), int(c["n_points"])))
        ids = sorted(s.id for s in specs)
        if ids != list(range(1, len(specs) + 1)):
            raise ValueError(f"class ids must be exactly 1..{len(specs)}, got {ids!r}")
        for s in specs:
            if s.n_points < 1:
                raise ValueError(f"class {s.id} has n_points={s.n_points}, must be at least 1")
        longest = max((s.n_points for s in specs), default=1)
        if p_max is None:
            p_max = longest
        p_max = int(p_max)
        if p_max < longest:
            raise ValueError(f"p_max={p_max} is smaller than the longest class ({longest} points)")
        self._classes = tuple(specs)
        self._by_id = {s.id: s for s in specs}
        self.p_max = p_max

    @classmethod
    def from_list(cls, classes, p_max=None) -> "LabelSpace":
        return cls(classes, p_max)

    @property
    def classes(self) -> tuple:
        return self._classes

    @property
    def num_classes(self) -> int:
        return len(self._classes)

    @property
    def n_points_table(self) -> np.ndarray:
        """Vertex count by category id; index 0 (no category) holds 0."""
        table = np.zeros(self.num_classes + 1, dtype=np.int64)
        for s in self._classes:
            table[s.id] = s.n_points
        return table

    @property
    def valid_slot_mask(self) -> np.ndarray:
        """(K + 1, p_max) bool: row id marks the vertex slots that category uses."""
        mask = np.zeros((self.num_classes + 1, self.p_max), dtype=bool)
        for s in self._classes:
            mask[s.id, : s.n_points] = True
        return mask

    def spec(self, id) -> ClassSpec:
        try:
            return self._by_id[id]
        except (KeyError, TypeError):
            raise KeyError(id) from None

    def names(self) -> list:
        return [s.name for s in self._classes]

    def __repr__(self) -> str:
        return f"LabelSpace(classes={list(self._classes)!r}, p_max={self.p_max})"

    def __eq__(self, other) -> bool:
        return isinstance(other, LabelSpace) and self._classes == other._classes and self.p_max == other.p_max

    def __hash__(self):
        return hash((self._classes, self.p_max))
