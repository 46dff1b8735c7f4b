// Two services configured for one line: the dispatcher's port lock refuses
// the second one's channel with one clear line, the first keeps polling as
// if it were alone, and the second takes the line once the first has gone.
//
// CTest labels: threads
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "forecourt/SimulatedChannel.h"
#include "tests/forecourt/ForecourtRig.h"
#include "tests/forecourt/ServiceProcess.h"

namespace vm30::forecourt::test {
namespace {

std::string ConfigText(const std::string& device, int port) {
    std::ostringstream text;
    text << "[service]\nport = " << port << "\nlog_level = \"info\"\n"
         << "[polling]\ninterval_ms = 20\n"
         << "[[channel]]\nnumber = 1\ndevice = \"" << device << "\"\ndispensers = [1, 2]\n"
         << "[[channel.nozzle]]\nnumber = 1\ngrade = \"A-95\"\nprices = [52.3, 53.1]\n";
    return text.str();
}

std::string ReadFile(const std::string& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// One vm30-forecourt process with a folder, a port and a log of its own.
class Service {
public:
    explicit Service(const std::string& device) : port_(FreePort()) {
        std::ofstream(dir_ / "forecourt.toml") << ConfigText(device, port_);
        process_ =
            std::make_unique<ServiceProcess>(dir_ / "forecourt.toml", dir_.Path().string(), Log());
    }

    [[nodiscard]] std::string Log() const { return dir_ / "service.log"; }
    [[nodiscard]] ServiceProcess& Process() { return *process_; }

    [[nodiscard]] Reply Get(const std::string& path) const {
        std::ifstream file(dir_ / "forecourt.token");
        std::string token;
        std::getline(file, token);
        httplib::Client client("127.0.0.1", port_);
        client.set_connection_timeout(0, 300000);
        client.set_read_timeout(5, 0);
        client.set_bearer_token_auth(token.c_str());
        return ForecourtRig::Of(client.Get(path.c_str()));
    }
    [[nodiscard]] json Line() const { return Get("/api/v1/line-stats").body["channels"][0]; }
    // Every pump online (true) or every pump offline with `error` (false).
    [[nodiscard]] bool AllPumps(bool online, const std::string& error = {}) const {
        const Reply reply = Get("/api/v1/pumps");
        if (reply.status != 200) {
            return false;
        }
        for (const auto& pump : reply.body["pumps"]) {
            // A pump not tried yet has no error: not the state waited for.
            if (pump["online"].get<bool>() != online ||
                (!online &&
                 (!pump["last_error"].is_string() ||
                  pump["last_error"].get<std::string>().find(error) == std::string::npos))) {
                return false;
            }
        }
        return !reply.body["pumps"].empty();
    }

private:
    TempDir dir_;
    int port_;
    std::unique_ptr<ServiceProcess> process_;
};

TEST(PortLockTest, ASecondServiceOnTheLineIsRefusedAndTheFirstIsUndisturbed) {
    SimulationOptions options;
    options.dispensers = {1, 2};
    options.pace = false;
    const auto line = StartSimulatedChannel(options);
    const std::string device = line->DevicePath();
    const std::string refusal = device + " is in use by another program";

    Service first(device);
    ASSERT_TRUE(WaitUntil([&] { return first.AllPumps(true); }, 30s)) << ReadFile(first.Log());
    Service second(device);
    ASSERT_TRUE(WaitUntil([&] { return second.AllPumps(false, refusal); }, 30s))
        << ReadFile(second.Log());

    // Both run side by side for a while: the first's exchanges all succeed.
    const json before = first.Line();
    std::this_thread::sleep_for(1500ms);
    const json after = first.Line();
    EXPECT_GT(after["exchanges"].get<int>(), before["exchanges"].get<int>() + 20);
    EXPECT_EQ(after["failed"], before["failed"]);
    EXPECT_EQ(after["reopens"], before["reopens"]);
    EXPECT_TRUE(first.AllPumps(true));
    EXPECT_EQ(second.Line()["accepted"], 0);
    EXPECT_FALSE(second.Process().Exited()) << "the refused service should keep its API up";

    // The refusal is one line, logged once however often the line is tried.
    std::istringstream log(ReadFile(second.Log()));
    int refusals = 0;
    for (std::string entry; std::getline(log, entry);) {
        if (entry.find(refusal) != std::string::npos) {
            ++refusals;
            EXPECT_NE(entry.find("cannot open the line: channel 1: "), std::string::npos) << entry;
        }
    }
    EXPECT_EQ(refusals, 1) << ReadFile(second.Log());

    // The lock goes with the first service, and the second then takes over.
    EXPECT_EQ(first.Process().Stop(SIGTERM), 0);
    EXPECT_TRUE(WaitUntil([&] { return second.AllPumps(true); }, 30s)) << ReadFile(second.Log());
    EXPECT_EQ(second.Process().Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace vm30::forecourt::test
