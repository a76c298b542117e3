// The simulated broker's books, loaded from a scenario. The trading front answers queries from them
// and the market-data front and the trading front share one market.
#pragma once
#include <string>
#include <unordered_map>
#include <vector>

#include "core/record.h"

namespace simfront {

using namespace ctp;

struct Investor {
  std::string broker_id, user_id, password, app_id, auth_code;
  CThostFtdcTradingAccountField account;
  CThostFtdcBrokerTradingParamsField params;
  int max_order_ref = 0;
};

struct State {
  std::string trading_day;
  std::string settlement_text;
  int front_id = 1;
  int next_session = 1001;
  int qry_freq = 100;
  int ftd_pkg_freq = 100;
  int max_pending = 10;

  std::vector<Investor> investors;
  std::vector<CThostFtdcInstrumentField> instruments;
  std::unordered_map<std::string, size_t> instrument_index;
  std::vector<CThostFtdcInstrumentMarginRateField> margin_rates;
  std::vector<CThostFtdcInstrumentCommissionRateField> commission_rates;
  std::vector<CThostFtdcOptionInstrTradeCostField> option_trade_costs;
  std::vector<CThostFtdcOptionInstrCommRateField> option_comm_rates;
  std::vector<CThostFtdcInvestorPositionField> positions;
  // The server's open-lot list holds indices into this vector, so erasing or reordering entries
  // would make it point at other lots.
  std::vector<CThostFtdcInvestorPositionDetailField> position_details;
  std::vector<CThostFtdcInvestorPositionCombineDetailField> combine_details;
  // Working orders are held by the server as indices into this vector, so a finished order has to
  // keep its slot.
  std::vector<CThostFtdcOrderField> orders;
  std::vector<CThostFtdcTradeField> trades;
  std::vector<CThostFtdcCombLegField> comb_legs;
  // the market: last depth record of each instrument, in the order instruments were first quoted
  std::vector<CThostFtdcDepthMarketDataField> market;
  std::unordered_map<std::string, size_t> market_index;

  // Looks only in instrument_index, so an instrument appended since the last index_instruments()
  // comes back as nullptr. The pointer lasts until the instruments vector reallocates.
  const CThostFtdcInstrumentField* instrument(const std::string& id) const {
    auto it = instrument_index.find(id);
    return it == instrument_index.end() ? nullptr : &instruments[it->second];
  }
  // Returns nullptr for an instrument with no depth record yet; unlike quote_or_new, it never adds
  // one.
  CThostFtdcDepthMarketDataField* quote(const std::string& id) {
    auto it = market_index.find(id);
    return it == market_index.end() ? nullptr : &market[it->second];
  }
  // Adding a record can reallocate market, which invalidates every pointer or reference obtained
  // earlier from this method or quote().
  CThostFtdcDepthMarketDataField& quote_or_new(const std::string& id) {
    auto it = market_index.find(id);
    if (it != market_index.end()) return market[it->second];
    // The size is taken before the append, so it is the new record's position: with 3 records
    // present, the fourth gets index 3.
    market_index[id] = market.size();
    market.emplace_back();
    market.back().InstrumentID = id;
    return market.back();
  }
  // Must run again after instruments is filled or reordered. If an InstrumentID occurs twice, the
  // later entry wins the lookup.
  void index_instruments() {
    instrument_index.clear();
    for (size_t k = 0; k < instruments.size(); ++k)
      instrument_index[instruments[k].InstrumentID] = k;
  }
};

}  // namespace simfront
