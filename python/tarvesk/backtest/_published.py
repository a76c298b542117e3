"""The exchanges' published trading hours (`exchange_hours.toml`, shipped beside this module): each
listed product's sessions by date, the evenings without a night, and the option products' underlyings.
The file is read and checked once, at the first question; a malformed entry is refused naming the
entry and the file, so a maintainer's slip cannot pass for hours."""
from __future__ import annotations

import bisect
import datetime as dt
import re
import tomllib
from pathlib import Path

_FILE = Path(__file__).with_name("exchange_hours.toml")
_NIGHT_OPEN = dt.time(21, 0)
_TIME = re.compile(r"([01]\d|2[0-3]):([0-5]\d)")

Sessions = tuple[tuple[dt.time, dt.time], ...]


class HoursTableError(ValueError):
    """A malformed entry of the hours table."""


def _time(text, where: str) -> dt.time:
    match = _TIME.fullmatch(text) if isinstance(text, str) else None
    if match is None:
        raise HoursTableError(f"{where}: {text!r} is not a time HH:MM")
    return dt.time(int(match[1]), int(match[2]))


def _span(text, where: str) -> tuple[dt.time, dt.time]:
    parts = text.split("-") if isinstance(text, str) else ()
    if len(parts) != 2:
        raise HoursTableError(f"{where}: {text!r} is not a span HH:MM-HH:MM")
    start, end = _time(parts[0], where), _time(parts[1], where)
    if start >= end:
        raise HoursTableError(f"{where}: {text!r} ends before it starts")
    return start, end


def _date(value, where: str) -> dt.date:
    if type(value) is not dt.date:
        raise HoursTableError(f"{where}: {value!r} is not a date YYYY-MM-DD")
    return value


def _text(value, where: str) -> str:
    if not isinstance(value, str) or not value.strip():
        raise HoursTableError(f"{where}: {value!r} is not a text")
    return value


def _table_of(value, where: str, required: set, optional: set = frozenset()) -> dict:
    if not isinstance(value, dict):
        raise HoursTableError(f"{where}: not a table")
    missing, unknown = required - value.keys(), value.keys() - required - optional
    if missing or unknown:
        said = [f"lacks {', '.join(sorted(missing))}"] if missing else []
        said += [f"has unknown {', '.join(sorted(unknown))}"] if unknown else []
        raise HoursTableError(f"{where}: {'; '.join(said)}")
    return value


def _list_of(value, where: str) -> list:
    if not isinstance(value, list) or not value:
        raise HoursTableError(f"{where}: not a list of entries")
    return value


def _dated(entries: list, key: str, where: str) -> list:
    """Entries in date order, a date on each but perhaps the first (in force from before)."""
    dates = [entry.get(key) for entry in entries]
    for i, day in enumerate(dates):
        if day is None and i:
            raise HoursTableError(f"{where}[{i}]: lacks {key} (only a first entry may)")
        if i and dates[i - 1] is not None and day <= dates[i - 1]:
            raise HoursTableError(f"{where}[{i}]: {key} {day} is not after the entry before")
    return entries


class Table:
    """The hours table of one file, checked whole when made."""

    def __init__(self, path: Path | str = _FILE):
        self.path = Path(path)
        try:
            with open(self.path, "rb") as file:
                raw = tomllib.load(file)
            self._read(raw)
        except HoursTableError as error:
            raise HoursTableError(f"{self.path}: {error}") from None
        except tomllib.TOMLDecodeError as error:
            raise HoursTableError(f"{self.path}: not TOML: {error}") from None
        self._changes: dict[str, tuple[list, list]] = {}

    def _read(self, raw: dict) -> None:
        _table_of(raw, "the file", {"day", "exchange", "product", "options", "holidays"}, {"suspension"})
        for section in ("day", "exchange", "product", "options", "holidays"):
            if not isinstance(raw[section], dict):
                raise HoursTableError(f"{section}: not a table of entries")
        self._days = {name: self._day_schedule(versions, f"day.{name}") for name, versions in raw["day"].items()}
        self._exchanges = {}
        for code, entry in raw["exchange"].items():
            where = f"exchange.{code}"
            _table_of(entry, where, {"name", "day", "nights"})
            _text(entry["name"], f"{where}.name")
            if _text(entry["day"], f"{where}.day") not in self._days or not isinstance(entry["nights"], bool):
                raise HoursTableError(f"{where}: day must name a [day] schedule and nights be true or false")
            self._exchanges[code] = entry
        self._products = {code: self._product(entry, f"product.{code}") for code, entry in raw["product"].items()}
        self._options = {}
        for code, underlying in raw["options"].items():
            if not isinstance(underlying, str) or underlying not in self._products or code in self._products:
                raise HoursTableError(f"options.{code}: {underlying!r} is not a futures product of the table")
            self._options[code] = underlying
        self._holidays, self._years = set(), set()
        for year, entries in raw["holidays"].items():
            self._holiday_year(year, entries)
        suspensions = _list_of(raw["suspension"], "suspension") if "suspension" in raw else []
        self._suspensions = [self._suspension(entry, f"suspension[{i}]") for i, entry in enumerate(suspensions)]

    def _day_schedule(self, versions, where: str) -> list:
        for i, version in enumerate(_list_of(versions, where)):
            at = f"{where}[{i}]"
            _table_of(version, at, {"sessions", "auction", "notice"}, {"from", "night_auction"})
            spans = [_span(text, f"{at}.sessions") for text in _list_of(version["sessions"], f"{at}.sessions")]
            if any(later[0] < earlier[1] for earlier, later in zip(spans, spans[1:])):
                raise HoursTableError(f"{at}.sessions: not in order or overlapping")
            version["sessions"] = tuple(spans)
            _span(version["auction"], f"{at}.auction")
            if "night_auction" in version:
                _span(version["night_auction"], f"{at}.night_auction")
            if "from" in version:
                _date(version["from"], f"{at}.from")
            _text(version["notice"], f"{at}.notice")
        return _dated(versions, "from", where)

    def _product(self, entry, where: str) -> dict:
        _table_of(entry, where, {"exchange", "name", "from"}, {"day", "nights", "notice"})
        exchange = self._exchanges.get(_text(entry["exchange"], f"{where}.exchange"))
        if exchange is None:
            raise HoursTableError(f"{where}.exchange: {entry['exchange']!r} is not an exchange of the table")
        _text(entry["name"], f"{where}.name")
        _date(entry["from"], f"{where}.from")
        entry.setdefault("day", exchange["day"])
        if _text(entry["day"], f"{where}.day") not in self._days:
            raise HoursTableError(f"{where}.day: {entry['day']!r} is not a [day] schedule")
        if "notice" in entry:
            _text(entry["notice"], f"{where}.notice")
        nights = entry.setdefault("nights", [])
        for i, night in enumerate(_list_of(nights, f"{where}.nights") if nights else ()):
            at = f"{where}.nights[{i}]"
            _table_of(night, at, {"close", "notice"}, {"evening"})
            if "evening" in night:
                _date(night["evening"], f"{at}.evening")
            _text(night["notice"], f"{at}.notice")
            if night["close"] == "none":
                night["close"] = None
            else:
                close = _time(night["close"], f"{at}.close")
                if not (close > _NIGHT_OPEN or close <= dt.time(3, 0)):
                    raise HoursTableError(f"{at}.close: {night['close']!r} is not a night's close (after 21:00, by 03:00)")
                if not exchange["nights"]:
                    raise HoursTableError(f"{at}.close: {entry['exchange']} holds no nights")
                night["close"] = close
        _dated(nights, "evening", f"{where}.nights")
        if len(nights) > 1 and "evening" not in nights[0] and nights[1]["evening"] < entry["from"]:
            raise HoursTableError(f"{where}.nights[1]: evening {nights[1]['evening']} is before the product's from")
        return entry

    def _holiday_year(self, year: str, entries) -> None:
        if not year.isdigit():
            raise HoursTableError(f"holidays.{year}: not a year")
        for i, entry in enumerate(_list_of(entries, f"holidays.{year}")):
            at = f"holidays.{year}[{i}]"
            _table_of(entry, at, {"name", "first", "last"})
            _text(entry["name"], f"{at}.name")
            first, last = _date(entry["first"], f"{at}.first"), _date(entry["last"], f"{at}.last")
            if first > last or str(last.year) != year:
                raise HoursTableError(f"{at}: {first}..{last} is not a range ending in {year}")
            self._holidays.update(first + dt.timedelta(days=n) for n in range((last - first).days + 1))
        self._years.add(int(year))

    def _suspension(self, entry, where: str) -> tuple:
        _table_of(entry, where, {"exchanges", "first_evening", "resumed_evening", "notice"})
        first = _date(entry["first_evening"], f"{where}.first_evening")
        resumed = _date(entry["resumed_evening"], f"{where}.resumed_evening")
        exchanges = entry["exchanges"]
        if first >= resumed or not isinstance(exchanges, list) or not set(exchanges) <= self._exchanges.keys():
            raise HoursTableError(f"{where}: needs first_evening before resumed_evening and exchanges of the table")
        _text(entry["notice"], f"{where}.notice")
        return frozenset(exchanges), first, resumed

    # ------------------------------------------------------------------ questions

    def _futures(self, product: str) -> dict | None:
        return self._products.get(self._options.get(product, product))

    def exchange_of(self, product: str) -> str | None:
        entry = self._futures(product)
        return None if entry is None else entry["exchange"]

    def underlying_product(self, product: str) -> str | None:
        return self._options.get(product)

    def _history(self, product: str) -> tuple[list, list] | None:
        """A product's hours as (first trading days, (sessions, source) from each), made once."""
        history = self._changes.get(product)
        if history is not None or product not in self._products:
            return history
        entry = self._products[product]
        start, nights, days = entry["from"], entry["nights"], self._days[entry["day"]]
        # A night change holds from the trading day after its evening: that day's night is its own.
        night_starts = [n["evening"] + dt.timedelta(days=1) if "evening" in n else dt.date.min for n in nights]
        day_starts = [d.get("from", dt.date.min) for d in days]
        starts = sorted({start, *(d for d in night_starts + day_starts if d > start)})
        sessions, sources = [], []
        for day in starts:
            night = nights[bisect.bisect_right(night_starts, day) - 1] if night_starts and night_starts[0] <= day else None
            version = days[bisect.bisect_right(day_starts, day) - 1]
            spans = version["sessions"]
            if night is not None and night["close"] is not None:
                spans = ((_NIGHT_OPEN, night["close"]),) + spans
            if night is not None:
                said = f"night: {night['notice']}" if night["close"] else f"no night: {night['notice']}"
            else:
                said = f"no night: {entry['notice']}" if "notice" in entry else "no night"
            sessions.append((spans, f"{entry['exchange']} {product}: {said}; day sessions: {version['notice']}"))
        history = self._changes[product] = (starts, sessions)
        return history

    def _at(self, product: str, trading_day: dt.date) -> tuple[Sessions, str] | None:
        history = self._history(self._options.get(product, product))
        if history is None:
            return None
        i = bisect.bisect_right(history[0], trading_day)
        return history[1][i - 1] if i else None

    def day_hours(self, product: str, trading_day: dt.date) -> Sessions | None:
        found = self._at(product, trading_day)
        return None if found is None else found[0]

    def source_note(self, product: str, trading_day: dt.date) -> str:
        found = self._at(product, trading_day)
        if found is not None:
            return found[1]
        if self._futures(product) is None:
            return f"{product}: not in the published hours table"
        return f"{product}: the published hours table starts at {self._futures(product)['from']}"

    def night_held(self, exchange: str, trading_day: dt.date, previous_trading_day: dt.date | None) -> bool | None:
        known = self._exchanges.get(exchange)
        if known is None or previous_trading_day is None or previous_trading_day >= trading_day:
            return None
        if not known["nights"]:
            return False
        evening = previous_trading_day
        if any(exchange in held_by and first <= evening < resumed for held_by, first, resumed in self._suspensions):
            return False
        if any(year not in self._years for year in range(evening.year, trading_day.year + 1)):
            return None
        unknown_gap = False
        day = evening + dt.timedelta(days=1)
        while day < trading_day:
            if day in self._holidays:
                return False
            unknown_gap |= day.weekday() < 5  # a weekday without trading that no holiday explains
            day += dt.timedelta(days=1)
        return None if unknown_gap else True


_loaded: Table | None = None


def table() -> Table:
    """The package's table, read once."""
    global _loaded
    if _loaded is None:
        _loaded = Table()
    return _loaded


def exchange_of(product: str) -> str | None:
    """The exchange listing a product (or an option product's underlying); None if not in the table."""
    return table().exchange_of(product)


def underlying_product(product: str) -> str | None:
    """An option product's underlying futures product; None if not an option product of the table."""
    return table().underlying_product(product)


def day_hours(product: str, trading_day: dt.date) -> Sessions | None:
    """The product's sessions of a trading day in trading order (the night, (21:00, close), first when
    it had one in force), without holiday eves or suspensions (night_held says those); an option
    product answers its underlying's. None: the product, or that date of it, is not in the table."""
    return table().day_hours(product, trading_day)


def night_held(exchange: str, trading_day: dt.date, previous_trading_day: dt.date | None) -> bool | None:
    """Whether the exchange held nights on the evening of previous_trading_day (the night of
    trading_day): False on a holiday's eve or in a suspension, True on an ordinary evening, None
    when the table cannot tell (no previous day, a year it does not hold, a weekday gap no holiday
    explains)."""
    return table().night_held(exchange, trading_day, previous_trading_day)


def source_note(product: str, trading_day: dt.date) -> str:
    """The notices a product's hours on that date come from, for messages."""
    return table().source_note(product, trading_day)
