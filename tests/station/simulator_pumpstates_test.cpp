// The pump-state table is shared by the simulator, the tool and the
// documentation: the page must say what the table says, and the one text
// for a status byte says it from either side.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "protocol/PumpStates.h"

namespace vm30::protocol {
namespace {

// Holds the pump-state table to its page, its code lookups and its status texts. Page climbs three
// levels from this source file's compiled-in path to the project root and reads
// docs/pump-states.md, so the source tree must be there at run time; a file that cannot be opened
// yields an empty string. The two page tests then search that text for rows built from the table,
// cell for cell.
std::string Page() {
    const auto path = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() /
                      "docs" / "pump-states.md";
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(PumpStatesPageTest, EveryStateRowMatchesTheTable) {
    const std::string page = Page();
    ASSERT_FALSE(page.empty()) << "docs/pump-states.md not found";
    for (const auto& info : kPumpStates) {
        // The opening and closing bars belong to the match, so a code of 1 cannot be found inside
        // 11.
        const std::string row = "| " + std::to_string(info.hostCode) + " | " +
                                std::to_string(info.wireCode) + " | " + std::string(info.name) +
                                " | " + std::string(info.description) + " |";
        EXPECT_NE(page.find(row), std::string::npos) << "missing or different: " << row;
    }
}

TEST(PumpStatesPageTest, EveryFlagRowMatchesTheTable) {
    const std::string page = Page();
    for (const auto& flag : kStatusFlags) {
        char value[8];
        std::snprintf(value, sizeof value, "0x%02X", flag.bit);
        // The leading space and bar leave room for a cell left of the value, whose text is not
        // compared.
        const std::string row = std::string(" | ") + value + " | " + std::string(flag.name) +
                                " | " + std::string(flag.description) + " |";
        EXPECT_NE(page.find(row), std::string::npos) << "missing or different: " << row;
    }
}

TEST(PumpStateTableTest, WireAndHostCodesDifferOnlyByTheDriversSwap) {
    for (std::uint8_t wire = 0; wire < 8; ++wire) {
        const auto& info = FromWireCode(wire);
        EXPECT_EQ(info.wireCode, wire);
        // What the driver does to the low bits: 3 and 4 change places.
        const std::uint8_t host = wire == 3 ? 4 : wire == 4 ? 3 : wire;
        EXPECT_EQ(info.hostCode, host);
        // Compares addresses: wire 3 and host 4 must lead to the very same entry.
        EXPECT_EQ(&FromHostCode(host), &info);
    }
    EXPECT_EQ(FromWireCode(0xFC).state, PumpState::Fuelling);  // upper bits ignored
    EXPECT_EQ(StateByName("suspended"), PumpState::Suspended);
    EXPECT_FALSE(StateByName("pumping").has_value());
}

// The one text for a status byte, from either side of the driver's swap.
TEST(StatusTextTest, NamesTheStateBothCodesAndTheFlags) {
    struct Case {
        std::uint8_t status;
        StatusSide side;
        const char* text;
    };
    for (const Case c : {
             Case{0x0C, StatusSide::Wire,
                  "status 0x0C on the wire: fuelling (wire code 4; the driver reports 0x0B, pump "
                  "state 3); flags: nozzle-out"},
             Case{0x0B, StatusSide::Host,
                  "fuelling (pump state 3: product flowing, figures growing), status byte 0x0B; "
                  "flags: nozzle-out"},
             Case{0x03, StatusSide::Wire,
                  "status 0x03 on the wire: suspended (wire code 3; the driver reports 0x04, pump "
                  "state 4)"},
             Case{0xF5, StatusSide::Host,
                  "finished (pump state 5: delivery ended; figures stay readable), status byte "
                  "0xF5; flags: preset, price-level-1, host-price-mode, bit 7"},
         }) {
        EXPECT_EQ(StatusText(c.status, c.side), c.text);
    }
}

TEST(StatusTextTest, HostStatusSwapsOnlyTheStateCodes) {
    // Counts in unsigned because a uint8_t would wrap from 255 to 0 and the loop would never end.
    for (unsigned wire = 0; wire < 256; ++wire) {
        const auto byte = static_cast<std::uint8_t>(wire);
        const std::uint8_t host = HostStatusOf(byte);
        EXPECT_EQ(host & ~kStateMask, byte & ~kStateMask) << wire;
        EXPECT_EQ(&FromHostCode(host), &FromWireCode(byte)) << wire;
        // The swap undoes itself: 0x0C becomes 0x0B and then 0x0C again.
        EXPECT_EQ(HostStatusOf(host), byte) << wire;
    }
}

}  // namespace
}  // namespace vm30::protocol
