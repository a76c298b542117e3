"""Every way a watched dict can change is seen by the next read of what was kept from it: the
after-trade account kept per instrument (the detail book, its lots, the instrument table and its
entries). Each change goes through one dict operation; the next pass must give what a walk over the books as they stand gives."""
import random

import pytest

from helpers import DICT_CHANGES as CHANGES
from test_account_totals import OPTION, full_walk, seed_lots


def open_lot_key(s, iid):
    return next(k for k, d in s._PositionDetailDict.items()
                if d["InstrumentID"] == iid and d["Volume"] > 0)


# What is changed, and to what: each gives (the dict, the key, the new value).
def the_book(s):
    key = open_lot_key(s, "rb2505")
    return s._PositionDetailDict, key, dict(s._PositionDetailDict[key], Margin=7777.0)


def a_lot(s):
    return s._PositionDetailDict[open_lot_key(s, "rb2505")], "Margin", 6666.0


def the_table(s):
    return s._ProductPropertyDict, OPTION, dict(s._ProductPropertyDict[OPTION], VolumeMultiple=40)


def a_table_entry(s):
    return s._ProductPropertyDict[OPTION], "VolumeMultiple", 25


def book_attribute(s):
    s._PositionDetailDict = {k: dict(v, Margin=3.0) for k, v in s._PositionDetailDict.items()}


def table_attribute(s):
    s._ProductPropertyDict = {k: dict(v, VolumeMultiple=v["VolumeMultiple"] * 2)
                              for k, v in s._ProductPropertyDict.items()}


def pass_on_another_instrument(desk, n):
    desk.order("SR505", "CZCE", "6%d" % n, traded=1)
    desk.book(desk.trade("SR505", "CZCE", "6%d" % n, "860%d" % n, "0", "0", 1, 3020.0))


def assert_account_as_walked(s):
    want, acc = full_walk(s), s._AccountDict
    for k, v in want.items():
        assert acc[k] == pytest.approx(v, abs=0.01), k


@pytest.mark.parametrize("target", [the_book, a_lot, the_table, a_table_entry])
@pytest.mark.parametrize("change", CHANGES)
def test_the_account_sees_every_kind_of_dict_change(desk, target, change):
    s = desk.s
    seed_lots(s, random.Random(17))
    pass_on_another_instrument(desk, 0)  # every instrument's figures kept
    before = dict(s._AccountDict)
    change(*target(s))
    pass_on_another_instrument(desk, 1)
    assert_account_as_walked(s)
    assert s._AccountDict != before


@pytest.mark.parametrize("swap", [book_attribute, table_attribute])
def test_the_account_sees_a_book_set_on_the_session(desk, swap):
    s = desk.s
    seed_lots(s, random.Random(17))
    pass_on_another_instrument(desk, 0)
    swap(s)
    pass_on_another_instrument(desk, 1)
    assert_account_as_walked(s)


def test_a_lot_removed_from_the_book_leaves_the_account(desk):
    s = desk.s
    seed_lots(s, random.Random(17))
    pass_on_another_instrument(desk, 0)
    for key in [k for k, d in s._PositionDetailDict.items() if d["InstrumentID"] == "rb2505"]:
        s._PositionDetailDict.pop(key)
    pass_on_another_instrument(desk, 1)
    assert_account_as_walked(s)
