// watch: polls dispensers and shows their state, running delivery and the
// line's statistics: redrawn in place on a terminal, fitted to its width
// and height; one block a poll elsewhere; JSON lines with --json.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <vector>

#include "protocol/DispenserList.h"
#include "protocol/PumpStates.h"
#include "tool/Commands.h"
#include "tool/JsonOutput.h"
#include "tool/Terminal.h"

namespace vm30::tool {

namespace {

// The initial values double as the defaults in the help text, since AddWatchCommand captures them
// from here.
struct WatchOptions {
    std::vector<std::string> dispensers;
    int intervalMs = 500;
    int count = 0;  // 0: until interrupted
    bool start = false;
    bool json = false;
};

std::string Count(std::uint64_t value, const char* what) {
    return std::to_string(value) + " " + what;
}

std::string Milliseconds(const char* what, double ms) {
    char text[64];
    std::snprintf(text, sizeof text, "%s %.1f ms", what, ms);
    return text;
}

// The statistics as items, which a narrow terminal takes over more lines.
std::vector<std::string> StatisticsItems(const station::LineStatistics& s) {
    const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    // The divisor counts retries as well: 8 exchanges, 2 retries and 25 wake-ups give 2.5. Before
    // any traffic it is 0, and the figure is set to 0.0 instead of dividing.
    const std::uint64_t attempts = s.exchanges + s.retries;
    char wakeups[64];
    std::snprintf(
        wakeups, sizeof wakeups, "%.1f wake-ups per exchange",
        attempts == 0 ? 0.0 : static_cast<double>(s.wakeups) / static_cast<double>(attempts));
    // The order matters to the reader: "max" names no quantity itself and relies on following
    // "round trip mean".
    return {"line: " + Count(s.exchanges, "exchanges"),
            Count(s.accepted, "accepted"),
            Count(s.timeouts, "timeouts"),
            Count(s.shortReplies, "short"),
            Count(s.rejected, "rejected"),
            Count(s.retries, "retries"),
            Count(s.noiseBytes, "noise bytes"),
            Count(s.foreign, "foreign"),
            Count(s.echoes, "echoes"),
            Milliseconds("round trip mean", ms(s.RoundTripMean())),
            Milliseconds("max", ms(s.roundTripMax)),
            wakeups,
            std::string("low latency ") + (s.lowLatency ? "on" : "not supported by the device")};
}

// The results are SGR codes for Screen::Paint; "0" leaves the text in the terminal's default look.
const char* ColourOf(protocol::PumpState state) {
    switch (state) {
        case protocol::PumpState::Fuelling:
            return "32";  // green
        case protocol::PumpState::Authorised:
        case protocol::PumpState::Suspended:
        case protocol::PumpState::Calling:
            return "33";  // yellow
        case protocol::PumpState::Error:
        case protocol::PumpState::Closed:
            return "31";  // red
        default:
            return "0";
    }
}

struct Poll {
    bool answered = false;
    std::string state;  // the pump state's name when it answered
    std::string text;
    Json json;
};

// The dispensers that do not fit the terminal, in one line: how many, and
// how many are in each state.
std::string Rest(const std::vector<Poll>& polls, std::size_t shown) {
    std::map<std::string, int> byState;
    for (std::size_t i = shown; i < polls.size(); ++i) {
        ++byState[polls[i].answered ? polls[i].state : "not answering"];
    }
    std::string text = "+ " + std::to_string(polls.size() - shown) + " more dispensers:";
    const char* separator = " ";
    for (const auto& [state, count] : byState) {
        text += separator + std::to_string(count) + " " + state;
        separator = ", ";
    }
    return text + " (a taller terminal shows them)";
}

// One dispenser; one that does not answer says why, and the watch goes on
// past it.
Poll PollDispenser(Session& session, const Screen& screen, int dispenser, int round) {
    DriverHost& host = session.Host();
    vm30::DispenserState state{};
    double volume = 0.0;
    double money = 0.0;
    Poll poll;
    poll.json["round"] = round;
    poll.json["dispenser"] = dispenser;
    const std::string name = "dispenser " + std::to_string(dispenser) + ": ";
    try {
        session.Call("state", [&](TVM30& driver) {
            driver.GetState(host.Channel(), static_cast<std::uint8_t>(dispenser), 0, state);
        });
        session.Call("read delivery", [&](TVM30& driver) {
            driver.ReadDeliveryPair(host.Channel(), dispenser, volume, money);
        });
    } catch (const OperationError& error) {
        poll.text = name + screen.Paint(error.what(), "31");
        poll.json["error"] = error.what();
        return poll;
    }
    const auto& info = protocol::FromHostCode(state.PumpState);
    const auto v = session.ReceivedFigure(protocol::Command::TransactionData, "volume");
    const auto m = session.ReceivedFigure(protocol::Command::TransactionData, "money");
    poll.answered = true;
    poll.state = info.name;
    poll.text = name + screen.Paint(info.name, ColourOf(info.state)) + ", volume " +
                Fixed(volume, 3) + " l, money " + Fixed(money, session.MoneyDecimals());
    poll.json["state"] = HostStateJson(state.StatusByte);
    poll.json["volume"] = FigureJson(v ? &*v : nullptr, volume);
    poll.json["money"] = FigureJson(m ? &*m : nullptr, money);
    return poll;
}

// Polls `round`; false when a signal came.
bool PollRound(Session& session, Screen& screen, const WatchOptions& options,
               const std::vector<int>& dispensers, int round, std::vector<bool>& answered) {
    std::vector<Poll> polls;
    for (std::size_t i = 0; i < dispensers.size(); ++i) {
        if (Interrupted()) {
            return false;
        }
        Poll poll;
        try {
            poll = PollDispenser(session, screen, dispensers[i], round);
        } catch (const Interruption&) {
            return false;
        }
        answered[i] = answered[i] || poll.answered;
        if (options.json) {
            PrintJson(poll.json);
        }
        polls.push_back(std::move(poll));
    }
    const auto statistics = session.Host().Dispatcher().Statistics(session.Host().Channel());
    if (options.json) {
        Json line;
        line["round"] = round;
        line["line"] = StatisticsJson(statistics);
        PrintJson(line);
        return true;
    }
    const auto items = StatisticsItems(statistics);
    std::vector<std::string> lines;
    if (!screen.Live()) {
        for (const Poll& poll : polls) {
            lines.push_back(poll.text);
        }
        lines.push_back(PackItems(items, ", ", 1 << 20).front());
        screen.Draw(lines);
        return true;
    }
    // A live area taller than the terminal would scroll instead of being
    // redrawn: the dispensers that do not fit are counted on one line.
    const auto packed = PackItems(items, ", ", screen.Columns());
    const std::size_t rows = static_cast<std::size_t>(screen.Rows());
    std::size_t shown = polls.size();
    if (shown + packed.size() > rows) {
        shown = rows > packed.size() + 1 ? rows - packed.size() - 1 : 0;
    }
    for (std::size_t i = 0; i < shown; ++i) {
        lines.push_back(polls[i].text);
    }
    if (shown < polls.size()) {
        lines.push_back(Rest(polls, shown));
    }
    lines.insert(lines.end(), packed.begin(), packed.end());
    screen.Draw(lines);
    return true;
}

int RunWatch(Session& session, const WatchOptions& options) {
    // Each argument a number or a list such as 1-4,7; each dispenser once.
    std::vector<bool> named(33, false);
    for (const auto& text : options.dispensers) {
        const std::vector<int> list = protocol::ParseDispenserList(text);
        if (list.empty()) {
            throw UsageError("watch: '" + text +
                             "' is not a dispenser 1..32 or a list of them such as 1-4,7");
        }
        for (const int d : list) {
            named[static_cast<std::size_t>(d)] = true;
        }
    }
    std::vector<int> dispensers;
    for (int d = 1; d <= 32; ++d) {
        if (named[static_cast<std::size_t>(d)]) {
            dispensers.push_back(d);
        }
    }
    session.Open();
    if (options.start) {
        for (const int d : dispensers) {
            session.Start(d);
        }
    }
    Screen screen;
    std::vector<bool> answered(dispensers.size(), false);
    int round = 1;
    for (; options.count == 0 || round <= options.count; ++round) {
        if (!PollRound(session, screen, options, dispensers, round, answered)) {
            break;
        }
        if ((options.count == 0 || round < options.count) &&
            !WaitUnlessInterrupted(std::chrono::milliseconds(options.intervalMs))) {
            break;
        }
    }
    screen.Finish();
    // Until interrupted, an interrupt is the way a watch ends.
    if (options.count != 0) {
        session.ThrowIfInterrupted();
    }
    for (std::size_t i = 0; i < dispensers.size(); ++i) {
        if (!answered[i]) {
            throw OperationError("watch: dispenser " + std::to_string(dispensers[i]) +
                                 " did not answer once");
        }
    }
    return 0;
}

}  // namespace

void AddWatchCommand(CLI::App& app, Session& session, CommandBody& chosen) {
    const auto options = std::make_shared<WatchOptions>();
    CLI::App* watch = app.add_subcommand(
        "watch", "poll dispensers: state, running delivery and line statistics, live");
    watch
        ->add_option("dispensers", options->dispensers,
                     "dispensers 1..32, or lists of them such as 1-4,7")
        ->required();
    watch->add_option("--interval", options->intervalMs, "ms between polls")
        ->capture_default_str()
        ->check(CLI::Range(10, 60000));
    watch->add_option("--count", options->count, "number of polls (0: until interrupted)")
        ->capture_default_str()
        ->check(CLI::Range(0, 1000000));
    watch->add_flag("--start", options->start,
                    "start the dispensers first; they are stopped when the watch ends");
    watch->add_flag("--json", options->json,
                    "JSON lines: one object per dispenser and poll, one per poll for the line");
    watch->callback([&session, &chosen, options] {
        chosen = [&session, options] { return RunWatch(session, *options); };
    });
}

}  // namespace vm30::tool
