// Building the module tables; module.cpp calls these at their steps of the import.
#pragma once

namespace vantrel::frame {
void build_code_tables();   // disconnectedreason, HedgeFlag, error, envs
void build_broker_table();  // BrokerID_Account
}  // namespace vantrel::frame
