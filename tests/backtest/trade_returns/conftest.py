import pytest

from bt_trades import DAY, INFOS

import backtest_kit


@pytest.fixture
def bt(make_bt):
    s = make_bt(backtest_kit.driver(INFOS))
    s.TradingDay = DAY
    return s
