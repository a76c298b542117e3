"""Record classes of tarvesk (stand-in until the record companion is built)."""


# Placeholder: replaced by the record companion (Quote, Account, Position, Order, Trade, InstrumentProperty).
class Quote(dict):
    pass


class Account(dict):
    pass


class Position(dict):
    pass


class Order(dict):
    pass


class Trade(dict):
    pass


class InstrumentProperty(dict):
    pass
