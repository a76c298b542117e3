// The rate fields of the four rate answers, as the response worker caches them in an instrument
// record and the rate getters read them back: one list per answer kind.
#pragma once
#include <vector>

namespace vantrel::trader::rate_keys {

using Keys = std::vector<const char*>;

inline const Keys kMargin = {"LongMarginRatioByMoney", "ShortMarginRatioByMoney",
                             "LongMarginRatioByVolume", "ShortMarginRatioByVolume"};
inline const Keys kCommission = {"OpenRatioByMoney",       "OpenRatioByVolume",
                                 "CloseRatioByMoney",      "CloseRatioByVolume",
                                 "CloseTodayRatioByMoney", "CloseTodayRatioByVolume"};
inline const Keys kTradeCost = {"FixedMargin", "MiniMargin", "Royalty", "ExchFixedMargin",
                                "ExchMiniMargin"};
inline const Keys kOptionCommission = {"OpenRatioByMoney",       "OpenRatioByVolume",
                                       "CloseRatioByMoney",      "CloseRatioByVolume",
                                       "CloseTodayRatioByMoney", "CloseTodayRatioByVolume",
                                       "StrikeRatioByMoney",     "StrikeRatioByVolume"};

}  // namespace vantrel::trader::rate_keys
