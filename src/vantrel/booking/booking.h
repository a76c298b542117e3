// The arithmetic of the books: profits, margins, fees, which lots a close takes, combination
// break-up and the account roll-up, in plain C++ over values. No Python and no clock in here:
// the session code reads a record into values, calls a rule and writes back the fields it changed.
// Live and back-test call the same rules with what differs between them passed in as a policy.
//
// One header per topic sits beside this one (fees.h, positions.h, lots.h, ...); each .cpp of this
// folder is compiled into the module and into the GoogleTest suite tests/cpp/booking.
// Formulas keep the operand order of the Python expressions they mirror, so results are equal
// bit for bit.
#pragma once

namespace vantrel::booking {}
