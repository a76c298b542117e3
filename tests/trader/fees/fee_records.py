"""Records of the fee tests: instrument, commission-rate and margin-rate records as the books hold
them."""


def instrument(iid, exchange="DCE", product=None, multiple=10, options_type="", **kw):
    rec = {"InstrumentID": iid, "ExchangeID": exchange, "ProductID": product or iid.rstrip("0123456789"),
           "ProductClass": "1", "VolumeMultiple": multiple, "OptionsType": options_type,
           "LongMarginRatio": 0.1, "ShortMarginRatio": 0.12, "PriceTick": 1.0, "StrikePrice": 0.0}
    rec.update(kw)
    return rec


def commission(open_m=0.0, open_v=0.0, close_m=0.0, close_v=0.0, today_m=0.0, today_v=0.0):
    return {"OpenRatioByMoney": open_m, "OpenRatioByVolume": open_v, "CloseRatioByMoney": close_m,
            "CloseRatioByVolume": close_v, "CloseTodayRatioByMoney": today_m,
            "CloseTodayRatioByVolume": today_v}


def margin(long_m=0.0, short_m=0.0, long_v=0.0, short_v=0.0):
    return {"LongMarginRatioByMoney": long_m, "ShortMarginRatioByMoney": short_m,
            "LongMarginRatioByVolume": long_v, "ShortMarginRatioByVolume": short_v}
