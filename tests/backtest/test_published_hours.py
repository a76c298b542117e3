"""The exchanges' published hours shipped with the package: the file's form, a handful of dates the
notices fix, and a maintainer's slip refused by name."""
import datetime as dt
import importlib.resources
import tomllib

import pytest

from tarvesk.backtest import _published

D, T = dt.date, dt.time
DAY = ((T(9, 0), T(10, 15)), (T(10, 30), T(11, 30)), (T(13, 30), T(15, 0)))
SHIPPED = importlib.resources.files("tarvesk.backtest") / "exchange_hours.toml"


def night(close):
    return ((T(21, 0), close),)


@pytest.fixture(scope="module")
def raw():
    with SHIPPED.open("rb") as file:
        return tomllib.load(file)


def test_every_product_loads_with_ordered_sessions_on_each_of_its_change_dates(raw):
    table = _published.Table(SHIPPED)
    for code, entry in raw["product"].items():
        assert _published.exchange_of(code) == entry["exchange"] in raw["exchange"]
        changes = [entry["from"]] + [n["evening"] + dt.timedelta(days=1) for n in entry.get("nights", []) if "evening" in n]
        for day in changes:
            hours = table.day_hours(code, day)
            assert hours, (code, day)
            day_part = hours[1:] if hours[0][0] == T(21, 0) else hours
            assert all(a < b for a, b in day_part), (code, day)
            assert all(b <= c for (_, b), (c, _) in zip(day_part, day_part[1:])), (code, day)
            assert T(8, 0) < day_part[0][0] and day_part[-1][1] <= T(15, 15), (code, day)
        assert table.day_hours(code, entry["from"] - dt.timedelta(days=1)) is None


def test_every_option_product_names_a_futures_product_of_its_table(raw):
    assert raw["options"]
    for option, underlying in raw["options"].items():
        assert _published.underlying_product(option) == underlying
        assert _published.exchange_of(option) == raw["product"][underlying]["exchange"]


@pytest.mark.parametrize(
    "product,trading_day,hours",
    [
        ("m", D(2019, 3, 29), night(T(23, 30)) + DAY),  # the last night before DCE's change
        ("m", D(2019, 4, 1), night(T(23, 0)) + DAY),  # Friday 2019-03-29's night
        ("SR", D(2019, 12, 11), night(T(23, 30)) + DAY),
        ("SR", D(2019, 12, 16), night(T(23, 0)) + DAY),
        ("IF", D(2015, 12, 31), ((T(9, 15), T(11, 30)), (T(13, 0), T(15, 15)))),
        ("IF", D(2016, 1, 4), ((T(9, 30), T(11, 30)), (T(13, 0), T(15, 0)))),
        ("T", D(2020, 7, 17), ((T(9, 15), T(11, 30)), (T(13, 0), T(15, 15)))),
        ("T", D(2020, 7, 20), ((T(9, 30), T(11, 30)), (T(13, 0), T(15, 15)))),
        ("au", D(2021, 6, 8), night(T(2, 30)) + DAY),
        ("cu", D(2021, 6, 8), night(T(1, 0)) + DAY),
        ("rb", D(2021, 6, 8), night(T(23, 0)) + DAY),
        ("jd", D(2021, 6, 8), DAY),
        ("si", D(2023, 6, 8), DAY),
        ("m_o", D(2021, 6, 8), night(T(23, 0)) + DAY),  # an option trades its underlying's hours
        ("zz", D(2021, 6, 8), None),  # not a product of the table
        ("m", D(2015, 6, 8), None),  # before the first date the table states for it
    ],
)
def test_day_hours_on_known_dates(product, trading_day, hours):
    assert _published.day_hours(product, trading_day) == hours


@pytest.mark.parametrize(
    "exchange,trading_day,previous,held",
    [
        ("SHFE", D(2021, 6, 8), D(2021, 6, 7), True),  # an ordinary Tuesday
        ("DCE", D(2021, 6, 7), D(2021, 6, 4), True),  # a Friday's night, over the weekend
        ("DCE", D(2020, 3, 3), D(2020, 3, 2), False),  # the spring 2020 suspension
        ("CZCE", D(2020, 5, 7), D(2020, 5, 6), True),  # the first night resumed
        ("SHFE", D(2019, 10, 8), D(2019, 9, 30), False),  # the eve of National Day
        ("DCE", D(2021, 4, 6), D(2021, 4, 2), False),  # a Friday before a Monday holiday
        ("CFFEX", D(2021, 6, 8), D(2021, 6, 7), False),  # an exchange without nights
        ("DCE", D(2021, 6, 9), D(2021, 6, 7), None),  # a weekday gap no holiday explains
        ("DCE", D(2015, 6, 9), D(2015, 6, 8), None),  # a year the table does not hold
        ("DCE", D(2021, 6, 8), None, None),
        ("XXX", D(2021, 6, 8), D(2021, 6, 7), None),
    ],
)
def test_night_held(exchange, trading_day, previous, held):
    assert _published.night_held(exchange, trading_day, previous) is held


def test_source_note_names_the_notice_of_the_hours_in_force():
    assert "2019" in _published.source_note("m", D(2019, 4, 1))
    assert "2015" in _published.source_note("m", D(2019, 3, 29))
    assert "not in" in _published.source_note("zz", D(2021, 6, 8))


@pytest.mark.parametrize(
    "good,bad,named",
    [
        ('close = "01:00"', 'close = "25:00"', "product.cu.nights[0].close"),
        ('close = "01:00"', 'close = "15:00"', "product.cu.nights[0].close"),
        ('exchange = "SHFE"\nname = "copper"', 'exchange = "SHFX"\nname = "copper"', "product.cu.exchange"),
        ('"09:00-10:15", "10:30-11:30"', '"10:30-11:30", "09:00-10:15"', "day.commodity[0].sessions"),
        ("from = 2020-07-20", 'from = "2020-07-20"', "day.cffex_treasury[1].from"),
        ("evening = 2019-03-29", "evening = 2014-03-29", "product.a.nights[1]"),
        ('name = "Qingming", first = 2019-04-05', 'name = "Qingming", first = 2019-04-08', "holidays.2019[2]"),
        ('cu_o = "cu"', 'cu_o = "cux"', "options.cu_o"),
        ('name = "tin"', 'name = "tin"\nnigths = []', "product.sn"),
    ],
)
def test_a_malformed_entry_is_refused_naming_it_and_the_file(tmp_path, good, bad, named):
    text = SHIPPED.read_text(encoding="utf-8")
    assert text.count(good) >= 1
    path = tmp_path / "hours.toml"
    path.write_text(text.replace(good, bad, 1), encoding="utf-8")
    with pytest.raises(_published.HoursTableError) as refused:
        _published.Table(path)
    assert str(path) in str(refused.value) and named in str(refused.value)
