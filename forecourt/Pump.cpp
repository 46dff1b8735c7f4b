// The state and preset names the API shows.
#include "forecourt/Pump.h"

namespace vm30::forecourt {

std::string_view StateName(PumpState state, bool online) {
    if (!online) {
        return "offline";
    }
    switch (state) {
        case PumpState::Idle:
            return "idle";
        case PumpState::Calling:
            return "calling";
        case PumpState::Authorised:
            return "authorised";
        case PumpState::Fuelling:
            return "fuelling";
        case PumpState::Suspended:
            return "suspended";
        case PumpState::Finished:
            return "finished";
        case PumpState::Closed:
            return "closed";
        case PumpState::Error:
            return "error";
    }
    return "error";
}

std::string PumpName(int channel, int dispenser) {
    return "pump " + std::to_string(channel) + "/" + std::to_string(dispenser);
}

std::string_view PresetKindName(PresetKind kind) {
    return kind == PresetKind::Volume ? "volume" : "amount";
}

std::optional<PresetKind> PresetKindByName(std::string_view name) {
    if (name == "volume") {
        return PresetKind::Volume;
    }
    if (name == "amount") {
        return PresetKind::Amount;
    }
    return std::nullopt;
}

}  // namespace vm30::forecourt
