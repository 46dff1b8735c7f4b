// The dispatcher conformance check: runs the driver, through a host's own
// PortDispatcher, against a simulated dispenser line that misbehaves on
// demand (bad checksum, short reply, silence, late reply, noise), and says
// in plain words where the dispatcher breaks its contract with the driver,
// for example "a reply with a bad checksum was accepted: the validator was
// not called".
//
// The host connects its dispatcher's channel to the simulator's line (for a
// serial dispatcher: protocol::StartSimulatedLine's DevicePath()) and hands
// the check the module's GetVM30, the dispatcher, the channel and the line.
// The check creates its own driver object on that dispatcher and destroys
// it before it returns; the dispatcher is called from the calling thread
// only (and from whatever threads the dispatcher itself uses for the
// validator). Each case takes at most a few response timeouts.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Relative, as installed under <vm30/conformance/...>.
#include "../driver/VM30.h"
#include "../protocol/SimulatedLine.h"

namespace vm30::conformance {

using Factory = TVM30* (*)(std::uint8_t config, std::uint32_t appHandle, PortDispatcher* port);

struct CheckSetup {
    Factory factory = nullptr;                // the module's GetVM30
    PortDispatcher* dispatcher = nullptr;     // the host's, its channel on `line`
    protocol::SimulatedLine* line = nullptr;  // the simulated line on the far side
    std::uint8_t channel = 1;                 // 1..20
    int dispenser = 1;                        // a dispenser on that line
    std::uint8_t config = 0x49;               // the driver's configuration byte
    // How late the late reply comes: longer than the dispatcher's own
    // response timeout, so that it arrives after the dispatcher gave up.
    std::chrono::milliseconds lateReplyDelay{500};
};

struct CaseResult {
    std::string name;                   // what the case does, e.g. "bad checksum"
    std::vector<std::string> breaches;  // one plain sentence each; empty: conforms
    std::string note;                   // set when the case could not judge
};

struct Report {
    std::vector<CaseResult> cases;
    // A setup problem that kept the cases from running (empty if none).
    std::string setupFailure;

    [[nodiscard]] bool Passed() const;
    [[nodiscard]] std::size_t BreachCount() const;
};

// Runs every case; raises nothing for a breach (it is in the report). Errors
// outside the vm30::Exception family that the dispatcher raises are
// reported as breaches too.
Report CheckDispatcher(const CheckSetup& setup);

// One line per case ("ok", "breach: ...", "not judged: ..."), then a summary.
void Print(const Report& report, std::FILE* out);

}  // namespace vm30::conformance
