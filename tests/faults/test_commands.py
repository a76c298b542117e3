"""The owner's command channels against the simulated front: a command nested deeper than the
session can copy is refused with an answer before anything is sent, and a stop answers every
command still queued instead of leaving it waiting."""
import pytest

from fault_kit import Owner, book_mismatches, wait_until


def nested(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


def deep_dict(depth):
    value = {}
    for _ in range(depth):
        value = {"k": value}
    return value


@pytest.fixture
def owner(sim, tmp_path):
    o = Owner(sim, tmp_path)
    yield o
    assert o.stop() == []


ORDER = {"InstrumentID": "rb2505", "ExchangeID": "SHFE", "LimitPrice": 3036.0, "Volume": 1,
         "Direction": "Buy", "Offset": "Open", "avoid_self_trade": False, "HedgeFlag": "1",
         "advanced": None, "OrderMemo": "deep"}


@pytest.mark.parametrize("channel,command", [
    ("req", {"reqfuncname": "get_account"}),
    ("req", {"reqfuncname": "get_quote", "InstrumentID": "rb2505"}),
    ("orders", dict(ORDER, reqfuncname="insert_order")),
    ("orders", {"reqfuncname": "cancel_order", "order_id": "1_1_1"}),
])
@pytest.mark.parametrize("deep", [nested(12000), deep_dict(12000), nested(201)],
                         ids=["list-12000", "dict-12000", "list-201"])
def test_a_command_nested_too_deep_is_refused_before_anything_is_sent(owner, sim, channel,
                                                                       command, deep):
    sim.clear_requests()
    chan = owner.req if channel == "req" else owner.orders
    chan.put(dict(command, ReqID="deep", extra=deep))
    assert wait_until(lambda: (owner.take(), "deep" in owner.answers)[1], 20)
    assert "嵌套超过200层" in owner.answers.pop("deep")
    assert sim.requests("ReqOrderInsert") == sim.requests("ReqOrderAction") == []
    # the session goes on: the same command, plainly nested, is served
    assert owner.command(chan, command["reqfuncname"], extra=nested(100),
                         **{k: v for k, v in command.items() if k != "reqfuncname"}) is not None
    assert wait_until(lambda: book_mismatches(owner.td, sim) == [], 10), book_mismatches(owner.td, sim)


def test_a_subscription_nested_too_deep_is_refused_and_not_forwarded(owner):
    owner.req.put({"Subscribe": ["rb2505"], "ReqID": "sub", "extra": nested(12000)})
    assert wait_until(lambda: (owner.take(), "sub" in owner.answers)[1], 20)
    assert "嵌套超过200层" in owner.answers.pop("sub")
    owner.req.put({"Subscribe": ["rb2505"], "ReqID": "plain"})
    forwarded = []
    while not forwarded or forwarded[-1].get("ReqID") != "plain":
        forwarded.append(owner.subs.get(timeout=10))
    assert [m for m in forwarded if "extra" in m] == []


def test_a_stop_answers_every_command_still_queued(owner, sim):
    td = owner.td
    td._is_login = False  # the command workers hold what comes until the session is back
    for n in range(50):
        owner.orders.put(dict(ORDER, reqfuncname="insert_order", ReqID=f"o{n}"))
    for n in range(20):
        owner.req.put({"reqfuncname": "get_account", "ReqID": f"q{n}"})
    owner.req.put({"Subscribe": ["rb2505"]})  # a subscription has no answer
    sim.clear_requests()
    assert owner.stop() == []
    wanted = {f"o{n}" for n in range(50)} | {f"q{n}" for n in range(20)}
    assert wait_until(lambda: (owner.take(), wanted <= set(owner.answers))[1], 10), \
        sorted(wanted - set(owner.answers))
    assert all("交易会话已停止" in owner.answers[k] for k in wanted)
    assert None not in owner.answers  # the subscription got none
    assert sim.requests("ReqOrderInsert") == []
