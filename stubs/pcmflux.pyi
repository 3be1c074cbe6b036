# Type information for the pcmflux extension module.
from collections.abc import Sequence
from typing import Final, Literal, final

from typing_extensions import Buffer

__all__ = ["Converter", "prewarm", "table_count", "__version__"]
__version__: Final[str]

@final
class Converter:
    """Downmix + resample + dtype conversion for one audio stream."""

    def __new__(
        cls,
        in_rate: int,
        in_channels: int,
        out_rate: int,
        out_channels: int,
        out_dtype: Literal["i16", "f32"] = "i16",
    ) -> Converter: ...
    def process(self, data: Buffer) -> bytes:
        """Convert one buffer of interleaved little-endian int16 PCM."""
    def reset(self) -> None: ...
    @property
    def latency_samples(self) -> int: ...

def prewarm(pairs: Sequence[tuple[int, int]]) -> int:
    """Build coefficient tables ahead of time."""

def table_count() -> int: ...
