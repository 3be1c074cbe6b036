"""Tools built on the `pcmflux` module: exactly aligned streams, framework
resamplers and the corpus command.

The `pcmflux` extension module converts buffers; what it leaves to its caller
(the filter's delay at the start of a stream, an exact total at its end,
partial frames, separate channels) is done here once, in `AlignedStream`,
and every adapter in this package uses it:

- `pcmflux_tools.pipecat`: a resampler for pipecat (extra ``[pipecat]``);
- `pcmflux_tools.livekit`: a resampler with LiveKit's interface (extra
  ``[livekit]``);
- `pcmflux_tools.convert`: the ``pcmflux-convert`` command for folders of
  audio.
"""
from .aligned import AlignedStream, alignment, output_frames

__all__ = ["AlignedStream", "alignment", "output_frames"]
