"""Records of the response-worker tests."""


def instrument(iid, product, **kw):
    rec = {"ExchangeID": "SHFE", "ExpireDate": "", "InstrumentID": iid, "OptionsType": "",
           "PriceTick": 1.0, "ProductClass": "1", "ProductID": product, "StrikePrice": 0.0,
           "VolumeMultiple": 10}
    rec.update(kw)
    return dict(sorted(rec.items()))
