# Type information for the pcmflux extension module.
import sys
from collections.abc import Sequence
from typing import Any, Final, Literal, Protocol, final, type_check_only

from typing_extensions import TypeAlias

if sys.version_info >= (3, 12):
    from collections.abc import Buffer as _Buffer
else:
    # typeshed gives bytes, bytearray, memoryview, array.array, mmap and the
    # other standard exporters a __buffer__ method on every version, so this
    # protocol covers them on 3.11 as well.
    from typing_extensions import Buffer as _Buffer

@type_check_only
class _ArrayInterface(Protocol):
    # numpy declares ndarray.__buffer__ only for 3.12 and later, so on 3.11 a
    # type checker would refuse `process(arr)` although the module takes the
    # array's buffer. Every numpy array has this property on every version;
    # the protocol names no numpy type, so the stubs do not need numpy.
    @property
    def __array_interface__(self) -> dict[str, Any]: ...

# What `Converter.process` takes: any object exporting a C-contiguous buffer
# of one-byte items. Item size and contiguity cannot be expressed statically,
# so an int16 array passes the type check and is refused at run time with
# BufferError; view it as uint8 first.
_AudioBuffer: TypeAlias = _Buffer | _ArrayInterface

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
    def process(self, data: _AudioBuffer) -> bytes:
        """Convert one buffer of interleaved little-endian int16 PCM."""
    def reset(self) -> None: ...
    @property
    def latency_samples(self) -> int: ...

def prewarm(pairs: Sequence[tuple[int, int]]) -> int:
    """Build coefficient tables ahead of time."""

def table_count() -> int: ...
