// The serial dispatcher's collect-and-judge step on arbitrary requests and
// byte streams, fed in arbitrary chunks: reply matching by address, echo
// stripping, resynchronisation after a candidate set aside. The reply
// buffer is a heap block of exactly the reply length, so a write past it
// is reported.
//
// Invariants checked: an accepted reply is complete, declares the data
// length asked for, passes the checksum judge, comes from the request's
// address while the check is on, and is the request's own copy only after
// its echo was stripped or where the line does not echo; an echo is only
// ever reported with the request's bytes; the collector never wants more
// than the rest of an echo and a reply, and awaits at least one byte and no
// more than it wants; the outcome is one of the codes collection can give.
//
// Input: request body length and flags, the body, then (chunk length,
// bytes) pieces; a copy in doubt at the end is settled by the flags.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dispatcher/FailureCodes.h"
#include "dispatcher/ReplyCollector.h"
#include "link/FrameLayout.h"

namespace {

using vm30::station::Code;
using vm30::station::EchoMode;
using vm30::station::Failure;
using vm30::station::LineEcho;
using vm30::station::ReplyCollector;
using vm30::station::ReplyRules;
using vm30::station::SkipReason;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "collect invariant broken: %s\n", what);
    std::abort();
}

void Require(bool condition, const char* what) {
    if (!condition) {
        Fail(what);
    }
}

bool ChecksumHolds(const std::uint8_t* reply, std::uint8_t count) {
    std::uint8_t sum = 0;
    for (std::uint8_t i = 1; i < count; ++i) {
        sum = static_cast<std::uint8_t>(sum + reply[i]);
    }
    return sum == 0;
}

std::int32_t Judge(void*, const std::uint8_t* reply, std::uint8_t count, std::int16_t& verdict) {
    const bool good = count >= vm30::frame::kMinJudgedReply && ChecksumHolds(reply, count);
    verdict = good ? 0x00 : 0xDE;
    return good ? 0 : vm30::station::RejectedCode(0xDE);
}

struct Request {
    std::vector<std::uint8_t> frame;
};

void CheckSkipped(void* context, SkipReason reason, const std::uint8_t* bytes, std::size_t count,
                  std::int32_t code) {
    const auto& request = *static_cast<Request*>(context);
    if (reason == SkipReason::Echo) {
        Require(
            count == request.frame.size() && std::memcmp(bytes, request.frame.data(), count) == 0,
            "an echo reported with other bytes than the request's");
        Require(code == 0, "an echo reported with a failure code");
    } else {
        Require(code != 0, "a candidate set aside without a code");
    }
}

ReplyRules Rules(FuzzedDataProvider& in) {
    ReplyRules rules;
    rules.replyAddress = in.ConsumeBool();
    rules.echo = static_cast<EchoMode>(in.ConsumeIntegralInRange<int>(0, 2));
    rules.learned = static_cast<LineEcho>(in.ConsumeIntegralInRange<int>(0, 2));
    return rules;
}

void CheckAccepted(const Request& request, const std::uint8_t* reply, std::uint8_t length,
                   const ReplyCollector& collector, const ReplyRules& rules, LineEcho decided) {
    Require(collector.Visible() == length, "an accepted reply is not complete");
    Require(reply[0] == vm30::frame::kStartByte, "an accepted reply without its start byte");
    Require(ChecksumHolds(reply, length), "an accepted reply that the judge refuses");
    if (length >= vm30::frame::kReplyOverhead) {
        Require(reply[vm30::frame::kReplyDataLength] + vm30::frame::kReplyOverhead == length,
                "an accepted reply of another data length");
        Require(!rules.replyAddress ||
                    reply[vm30::frame::kReplyAddress] == request.frame[vm30::frame::kReplyAddress],
                "an accepted reply from another address");
    }
    const bool copy =
        length == request.frame.size() && std::memcmp(reply, request.frame.data(), length) == 0;
    const bool echoes = rules.echo == EchoMode::On ||
                        (rules.echo == EchoMode::Auto && rules.learned != LineEcho::Silent &&
                         decided != LineEcho::Silent);
    Require(!(copy && echoes && collector.Echoes() == 0),
            "the request's copy accepted where it may be the echo");
    Require(collector.Wanted() == 0, "wants more after accepting");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const auto bodyLength = in.ConsumeIntegralInRange<std::uint8_t>(2, 12);
    const auto length = in.ConsumeIntegralInRange<std::uint8_t>(1, 40);
    const ReplyRules rules = Rules(in);
    const auto decided = static_cast<LineEcho>(in.ConsumeIntegralInRange<int>(0, 2));
    Request request;
    request.frame.push_back(vm30::frame::kStartByte);
    for (std::uint8_t i = 0; i < bodyLength; ++i) {
        request.frame.push_back(in.ConsumeIntegral<std::uint8_t>());
    }
    request.frame.push_back(vm30::frame::Checksum(request.frame.data() + 1, bodyLength));

    auto* reply = static_cast<std::uint8_t*>(std::malloc(length));
    ReplyCollector collector(request.frame.data(), static_cast<std::uint8_t>(request.frame.size()),
                             reply, length, rules,
                             ReplyCollector::Hooks{&Judge, &CheckSkipped, &request});
    std::size_t fed = 0;
    while (in.remaining_bytes() > 0 && fed < 4096 && !collector.Accepted()) {
        const auto chunk = in.ConsumeIntegralInRange<std::size_t>(1, 64);
        const std::vector<std::uint8_t> bytes = in.ConsumeBytes<std::uint8_t>(chunk);
        Require(collector.Wanted() <= request.frame.size() + length,
                "wants more than echo and reply");
        Require(collector.Awaited() >= 1 && collector.Awaited() <= collector.Wanted(),
                "awaits none, or more than it wants");
        collector.Feed(bytes.data(), bytes.size());
        fed += bytes.size();
        Require(collector.Visible() <= length, "shows more than the reply length");
    }
    collector.Finish();
    const bool inDoubt = collector.CopyInDoubt();
    Require(!inDoubt || (rules.echo == EchoMode::Auto && rules.learned == LineEcho::Unknown &&
                         length == request.frame.size() && collector.Echoes() == 0),
            "a copy in doubt where it cannot be the reply or the line is known");
    collector.Decide(decided);
    const std::int32_t outcome = collector.Outcome();
    if (collector.Accepted()) {
        Require(outcome == 0, "accepted with a failure code");
        CheckAccepted(request, reply, length, collector, rules, inDoubt ? decided : rules.learned);
    } else {
        Require(outcome == Code(Failure::NoReply) || outcome == Code(Failure::ShortReply) ||
                    outcome == Code(Failure::WrongLength) ||
                    outcome == Code(Failure::ForeignReply) ||
                    outcome == vm30::station::RejectedCode(0xDE),
                "an outcome collection cannot give");
    }
    std::free(reply);
    return 0;
}
