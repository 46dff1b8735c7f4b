// The rules the conformance cases judge a dispatcher by: from what one
// driver operation did (its outcome and the records of its exchanges) to
// the contract breaches, one plain sentence each.
#pragma once

#include <string>
#include <vector>

#include "conformance/ObservedDispatcher.h"

namespace vm30::conformance {

enum class Expect : std::uint8_t {
    Accepted,  // the reply is good: the operation must succeed on it
    Refused,   // the reply is damaged or missing: the operation must fail
};

// How the driver operation ended, as the host sees it.
struct Outcome {
    bool failed = false;   // an error was raised to the caller
    bool foreign = false;  // ... and it is not of the vm30::Exception family
    std::string error;     // its message
};

// `what` names the reply as the subject of a sentence ("a reply with a bad
// checksum"). Empty when the dispatcher kept the contract.
std::vector<std::string> Judge(Expect expect, const char* what, const Outcome& outcome,
                               const std::vector<ExchangeRecord>& records);

// True when the operation found its reply although it was expected to
// come too late: the dispatcher's own timeout is longer than the delay.
bool AcceptedLateReply(const Outcome& outcome, const std::vector<ExchangeRecord>& records);

}  // namespace vm30::conformance
