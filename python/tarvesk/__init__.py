"""tarvesk: trade Chinese futures and options over CTP and back-test the same strategy code."""
from . import weftchannel  # noqa: F401  (C++ channel and worker-thread companion)

__all__ = ["weftchannel"]
