"""One session of BackTest.trading_sessions as the load made it, with where its bells came from.

A session is a plain tuple to everything that reads the table: (open, close) as datetime.time, or
(open, close, from, until) where the hours change within the data. The load's own sessions also
carry ``source``, which the refusals for the hours name: "table" (the exchanges' published hours
in the package) or "ticks" (read from the product's quotes). A session a user puts in the table
is a plain tuple: its refusals name the user's hours.
"""
from __future__ import annotations

SOURCES = ("table", "ticks")


class Session(tuple):
    """A session of the load's hours: a tuple with the source of its bells."""

    __slots__ = ()

    def __new__(cls, items, source: str):
        if source not in SOURCES:
            raise ValueError(f"a session's source is one of {SOURCES}: {source!r}")
        # Without an instance dict the source lives in a class made per source, so each session
        # costs what a tuple does.
        return tuple.__new__(_OF_SOURCE[source], items)

    def __reduce__(self):
        return (Session, (tuple(self), self.source))

    def __repr__(self) -> str:
        return tuple.__repr__(self)

    source: str


_OF_SOURCE = {s: type(f"Session[{s}]", (Session,), {"__slots__": (), "source": s}) for s in SOURCES}
