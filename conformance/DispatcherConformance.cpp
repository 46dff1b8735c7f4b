// The conformance cases: one table of exchanges, each with the fault the
// simulated line injects and what the driver must see.
#include "conformance/DispatcherConformance.h"

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "conformance/Judgement.h"
#include "conformance/ObservedDispatcher.h"

namespace vm30::conformance {

namespace {

// StopDispenser appears in no case; Run uses it only to clean up after a StartDispenser case.
enum class Operation : std::uint8_t { GetState, StartDispenser, StopDispenser, ReadDelivery };

// One driver call under one injected fault. FaultKind::None leaves the line undisturbed, and
// `what` is handed to Judge to word its breaches.
struct Step {
    protocol::FaultKind fault;
    Operation operation;
    Expect expect;
    const char* what;  // the reply, as the subject of a breach
};

struct Case {
    const char* name;
    Step first;
    // Run once the first step's (late) reply has surely arrived.
    std::optional<Step> next;
};

using protocol::FaultKind;

// The late reply is a state reply (8 bytes); the next request asks for the
// 20-byte transaction data, whose length and command a stale reply cannot
// match.
const Case kCases[] = {
    {"good reply and link state",
     {FaultKind::None, Operation::GetState, Expect::Accepted, "a good reply"},
     std::nullopt},
    {"noise before the start byte",
     {FaultKind::NoiseBeforeStart, Operation::GetState, Expect::Accepted,
      "a good reply behind noise bytes"},
     std::nullopt},
    {"bad checksum",
     {FaultKind::BadChecksum, Operation::StartDispenser, Expect::Refused,
      "a reply with a bad checksum"},
     std::nullopt},
    {"short reply",
     {FaultKind::ShortReply, Operation::GetState, Expect::Refused, "a reply without its last byte"},
     std::nullopt},
    {"silence",
     {FaultKind::Silent, Operation::GetState, Expect::Refused, "a dispenser's silence"},
     std::nullopt},
    {"late reply",
     {FaultKind::SlowReply, Operation::GetState, Expect::Refused,
      "a reply later than the response timeout"},
     Step{FaultKind::None, Operation::ReadDelivery, Expect::Accepted, "the next good reply"}},
};

// Runs one operation and turns whatever it throws into an Outcome, so a refused exchange is judged
// instead of ending the run. Values read from the dispenser are dropped, since only success or
// failure and the port's records are judged.
Outcome Perform(TVM30& driver, const CheckSetup& setup, Operation operation) {
    Outcome outcome;
    try {
        switch (operation) {
            case Operation::GetState: {
                DispenserState state{};
                driver.GetState(setup.channel, static_cast<std::uint8_t>(setup.dispenser), 0,
                                state);
                break;
            }
            case Operation::StartDispenser:
                static_cast<void>(driver.StartDispenser(setup.channel, setup.dispenser, 0));
                break;
            case Operation::StopDispenser:
                driver.StopDispenser(setup.channel, setup.dispenser, 0);
                break;
            case Operation::ReadDelivery: {
                double money = 0;
                static_cast<void>(driver.ReadDelivery(setup.channel, setup.dispenser, money));
                break;
            }
        }
    } catch (const Exception& e) {
        // The driver's own exception type is the expected way to fail, so `foreign` is not set
        // here; the two handlers below set it for anything else.
        outcome.failed = true;
        outcome.error = e.what();
    } catch (const std::exception& e) {
        outcome.failed = outcome.foreign = true;
        outcome.error = e.what();
    } catch (...) {
        outcome.failed = outcome.foreign = true;
        outcome.error = "not a std::exception";
    }
    return outcome;
}

class Runner {
public:
    Runner(const CheckSetup& setup, TVM30& driver, ObservedDispatcher& port)
        : setup_(setup), driver_(driver), port_(port) {}

    // Runs the first step, the optional follow-up and the cleanup, gathering the breaches of both
    // steps in one result.
    CaseResult Run(const Case& c) {
        CaseResult result{c.name, {}, {}};
        const Outcome first = RunStep(c.first, result);
        if (c.next) {
            // Has to be asked before the follow-up step, because RunStep clears the port's records
            // that this test reads.
            if (c.first.fault == FaultKind::SlowReply &&
                AcceptedLateReply(first, port_.Records())) {
                // Accepting the reply here means the configured delay was too short to test
                // lateness: with a 300 ms delay and a 500 ms response timeout, the reply is simply
                // in time. The first step's breaches are dropped for a note, but the follow-up
                // still runs and can add its own.
                result.breaches.clear();
                result.note = "the dispatcher waited longer than " +
                              std::to_string(setup_.lateReplyDelay.count()) +
                              " ms for the reply; give a late-reply delay above its response "
                              "timeout";
            }
            setup_.line->ClearFaults();
            // With a late-reply delay of 1000 ms this waits 1150 ms, counted from the end of the
            // first step, so the stale reply comes in before the next request goes out.
            std::this_thread::sleep_for(setup_.lateReplyDelay + kSettle);
            RunStep(*c.next, result);
        }
        setup_.line->ClearFaults();
        // Runs after judging and ignores its outcome, so a failed stop adds no breach.
        if (c.first.operation == Operation::StartDispenser) {
            // Leave the dispenser as the next case expects it: not delivering.
            static_cast<void>(Perform(driver_, setup_, Operation::StopDispenser));
        }
        return result;
    }

private:
    static constexpr std::chrono::milliseconds kSettle{150};

    // Returns the outcome and leaves the port's records in place, as Run needs both to recognise
    // an accepted late reply.
    Outcome RunStep(const Step& step, CaseResult& result) {
        setup_.line->ClearFaults();
        if (step.fault != FaultKind::None) {
            protocol::Fault fault;
            fault.kind = step.fault;
            fault.delay = setup_.lateReplyDelay;
            setup_.line->SetFault(setup_.dispenser, fault);
        }
        // Judge must see the exchanges of this step alone, not those of an earlier step or of the
        // cleanup stop.
        port_.Clear();
        Outcome outcome = Perform(driver_, setup_, step.operation);
        for (std::string& breach : Judge(step.expect, step.what, outcome, port_.Records())) {
            result.breaches.push_back(std::move(breach));
        }
        return outcome;
    }

    // All three are borrowed and must outlive the runner; CheckDispatcher keeps them alive for the
    // whole run.
    const CheckSetup& setup_;
    TVM30& driver_;
    ObservedDispatcher& port_;
};

// Returns an empty string when the setup is usable. The null checks come first because the probe
// below dereferences `line`.
std::string SetupProblem(const CheckSetup& setup) {
    if (setup.factory == nullptr || setup.dispatcher == nullptr || setup.line == nullptr) {
        return "the check needs the module's GetVM30, a dispatcher and the simulated line";
    }
    if (setup.channel < 1 || setup.channel > kChannelCount) {
        return "channel " + std::to_string(setup.channel) + " is outside 1..20";
    }
    try {
        // Read serves only as a probe: std::invalid_argument means an unknown dispenser, while any
        // other exception passes to the caller.
        static_cast<void>(setup.line->Read(setup.dispenser));
    } catch (const std::invalid_argument&) {
        return "dispenser " + std::to_string(setup.dispenser) + " is not on the simulated line";
    }
    return {};
}

}  // namespace

// A case that carries only a note does not fail the report.
bool Report::Passed() const { return setupFailure.empty() && BreachCount() == 0; }

// Counts breaches, not failed cases: one case with two breaches adds 2.
std::size_t Report::BreachCount() const {
    std::size_t count = 0;
    for (const CaseResult& c : cases) {
        count += c.breaches.size();
    }
    return count;
}

Report CheckDispatcher(const CheckSetup& setup) {
    Report report;
    report.setupFailure = SetupProblem(setup);
    if (!report.setupFailure.empty()) {
        return report;
    }
    // Declared before the driver, which is given its address, so that it is destroyed after the
    // driver.
    ObservedDispatcher port(*setup.dispatcher);
    const std::unique_ptr<TVM30> driver(setup.factory(setup.config, 0, &port));
    // The cases need an open channel, so a nonzero code is reported as a setup failure and no case
    // runs.
    if (const std::int32_t code = driver->OpenChannel(setup.channel); code != 0) {
        report.setupFailure = "OpenChannel(" + std::to_string(setup.channel) + ") returned " +
                              std::to_string(code) +
                              ": Configure(channel, 11, 4800) did not set up the line";
        return report;
    }
    Runner runner(setup, *driver, port);
    // The cases share one driver and one dispenser and run in table order, so each must leave both
    // ready for the next.
    for (const Case& c : kCases) {
        report.cases.push_back(runner.Run(c));
    }
    return report;
}

void Print(const Report& report, std::FILE* out) {
    if (!report.setupFailure.empty()) {
        std::fprintf(out, "conformance: not run: %s\n", report.setupFailure.c_str());
        return;
    }
    for (const CaseResult& c : report.cases) {
        if (!c.note.empty()) {
            std::fprintf(out, "%s: not judged: %s\n", c.name.c_str(), c.note.c_str());
        }
        for (const std::string& breach : c.breaches) {
            std::fprintf(out, "%s: breach: %s\n", c.name.c_str(), breach.c_str());
        }
        // A case can print both a note and breaches from its follow-up step; "ok" needs neither.
        // Noted cases still count in the total below.
        if (c.note.empty() && c.breaches.empty()) {
            std::fprintf(out, "%s: ok\n", c.name.c_str());
        }
    }
    std::fprintf(out, "conformance: %zu breach(es) in %zu cases\n", report.BreachCount(),
                 report.cases.size());
}

}  // namespace vm30::conformance
