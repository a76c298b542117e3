"""The tick worker keeps the session attributes and instrument entries it read while nothing
changed them: every way of changing them is seen by the next tick."""
import pytest

from helpers import DICT_CHANGES as CHANGES
from quote_kit import tick


def a_table_entry(s):
    return s._ProductPropertyDict["rb2505"], "PriceTick", 0.01


def the_table(s):
    return s._ProductPropertyDict, "rb2505", dict(s._ProductPropertyDict["rb2505"], PriceTick=0.01)


@pytest.mark.parametrize("target", [the_table, a_table_entry])
@pytest.mark.parametrize("change", CHANGES)
def test_the_next_tick_sees_every_kind_of_table_change(desk, target, change):
    desk.feed(tick("rb2505"))
    assert desk.quote_push()["quote"]["price_decs"] == 1
    change(*target(desk.s))
    desk.feed(tick("rb2505", volume=20, UpdateTime="09:00:02"))
    assert desk.quote_push()["quote"]["price_decs"] == 2


@pytest.mark.parametrize("name", ["_ProductPropertyDict", "_Quote"])
def test_the_next_tick_sees_a_book_set_on_the_session(desk, name):
    s = desk.s
    desk.feed(tick("rb2505"))
    desk.quote_push()
    if name == "_ProductPropertyDict":
        s._ProductPropertyDict = {k: dict(v, PriceTick=0.01)
                                  for k, v in s._ProductPropertyDict.items()}
    else:
        s._Quote = {}
    desk.feed(tick("rb2505", last=101.0, volume=20, UpdateTime="09:00:02"))
    q = desk.quote_push()["quote"]
    assert q["price_decs"] == (2 if name == "_ProductPropertyDict" else 1)
    assert s._Quote["rb2505"]["LastPrice"] == 101.0
