// The contract breaches found in what one driver operation did, in words.
#include "conformance/Judgement.h"

#include <cstdio>

#include "link/FrameLayout.h"

namespace vm30::conformance {

namespace {

// Verdict codes of the driver's validator.
constexpr std::uint8_t kVerdictBadChecksum = 0xDE;
constexpr std::uint8_t kVerdictBadStart = 0xDF;
// Stands for two causes, which WhyRefused tells apart by the link state recorded during the
// validator call.
constexpr std::uint8_t kVerdictNoLink = 0xF6;
// The simulated dispensers answer with the request's command code, bit 7 set.
constexpr std::uint8_t kReplyFlag = 0x80;

// The mask keeps the value to one byte, so the text is four characters and fits the buffer: 0x1DE
// comes out as 0xDE.
std::string Hex(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFFU);
    return text;
}

// A failed exchange the driver was told was a success.
bool RaisedWithoutFailure(const ExchangeRecord& r) {
    // If GetLastFailure was never asked, the default 1 counts as a failure, so this cause is not
    // claimed without a recorded 0.
    return r.transferRaised && r.lastFailure.value_or(1) == 0;
}

// validatorAccepted is also false when the validator never ran, hence the test on validatorCalls.
bool VerdictIgnored(const ExchangeRecord& r) {
    return !r.transferRaised && r.transferResult == 0 && r.validatorCalls > 0 &&
           !r.validatorAccepted;
}

// Why a damaged or missing reply got through.
std::string WhyAccepted(const ExchangeRecord& r) {
    // Must come first: a Transfer that raised leaves transferResult at its initial 0, which the
    // texts below would report as a return value.
    if (RaisedWithoutFailure(r)) {
        return "Transfer raised an error and GetLastFailure then returned 0, so the driver took "
               "the failed exchange for a success";
    }
    if (VerdictIgnored(r)) {
        return "Transfer returned 0 although the validator refused the reply with verdict " +
               Hex(r.verdict.value_or(0)) + ": its verdict must be honoured";
    }
    if (r.validatorCalls == 0) {
        return "the validator was not called";
    }
    return "Transfer returned 0";
}

// Why a good reply did not get through.
std::string WhyRefused(const ExchangeRecord& r, const Outcome& outcome) {
    // A link state the validator never asked for counts as 1, so the link is blamed only on a
    // recorded value. Verdict 0xF6 with link state 1 falls through to the short-reply text further
    // down.
    const std::uint8_t link = r.judgedLinkState.value_or(1);
    if (r.verdict == kVerdictNoLink && link != 1) {
        return "GetLinkState returned " + std::to_string(link) +
               " for a working line, and the validator refuses every reply with verdict 0xF6 "
               "unless the link state is 1";
    }
    if (r.verdict == kVerdictBadStart) {
        return "the validator was not handed the reply from its start byte 0xAA on (verdict "
               "0xDF): noise before the start byte must be dropped";
    }
    if (r.verdict == kVerdictBadChecksum) {
        return "the validator found the reply's bytes changed (verdict 0xDE)";
    }
    if (r.verdict == kVerdictNoLink) {
        return "the validator was handed 3 bytes or fewer (verdict 0xF6)";
    }
    if (r.transferRaised) {
        return "Transfer raised an error (" + outcome.error + ")";
    }
    return "Transfer returned failure code " + std::to_string(r.transferResult);
}

// The reply the driver got answers another request: a late one.
bool AnswersAnotherRequest(const ExchangeRecord& r) {
    // A request with command 0x25 must be answered by 0xA5. The length the reply declares must
    // also give the length the driver asked for, which exposes a stray reply whose command happens
    // to match.
    return r.reply[frame::kReplyCommand] != (r.command | kReplyFlag) ||
           frame::ReplyLength(r.reply[frame::kReplyDataLength]) != r.replyLength;
}

// The three checks are independent, so one exchange can add several sentences.
void JudgeAccepted(const char* what, const ExchangeRecord& r, std::vector<std::string>& out) {
    const std::string subject(what);
    if (r.validatorCalls == 0) {
        out.push_back(subject +
                      " was accepted without calling the validator: every reply must be judged "
                      "by it");
    }
    // No query after the exchange is no breach. The default 1 also keeps the dereference below to
    // records that hold a value.
    if (r.linkStateAfter.value_or(1) != 1) {
        out.push_back("GetLinkState returned " + std::to_string(*r.linkStateAfter) +
                      " after a good exchange: the driver decodes reply data only when it is 1");
    }
    if (AnswersAnotherRequest(r)) {
        out.push_back("the reply handed over for command " + Hex(r.command) + " answers command " +
                      Hex(r.reply[frame::kReplyCommand] & ~unsigned{kReplyFlag}) +
                      ": a late reply to an earlier request was taken for this one (input "
                      "waiting before a request is sent belongs to no reply)");
    }
}

}  // namespace

std::vector<std::string> Judge(Expect expect, const char* what, const Outcome& outcome,
                               const std::vector<ExchangeRecord>& records) {
    std::vector<std::string> breaches;
    // A foreign error is the whole finding, whatever was expected, so the records are not
    // consulted.
    if (outcome.foreign) {
        breaches.push_back("an error outside the vm30::Exception family reached the host (" +
                           outcome.error + "): the driver passes such errors on uncaught");
        return breaches;
    }
    if (records.empty()) {
        breaches.push_back("the driver's request never reached Transfer");
        return breaches;
    }
    // An operation may hold several exchanges; earlier ones add no breach here.
    const ExchangeRecord& r = records.back();
    if (expect == Expect::Refused && !outcome.failed) {
        breaches.push_back(std::string(what) + " was accepted: " + WhyAccepted(r));
    } else if (expect == Expect::Accepted && outcome.failed) {
        breaches.push_back(std::string(what) + " was refused: " + WhyRefused(r, outcome));
    } else if (expect == Expect::Accepted) {
        JudgeAccepted(what, r, breaches);
    }
    return breaches;
}

// The reply must also match the request: a leftover answer to another command does not show that
// the expected one came in time.
bool AcceptedLateReply(const Outcome& outcome, const std::vector<ExchangeRecord>& records) {
    return !outcome.failed && !records.empty() && records.back().validatorAccepted &&
           !AnswersAnotherRequest(records.back());
}

}  // namespace vm30::conformance
