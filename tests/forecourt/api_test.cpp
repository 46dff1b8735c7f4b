// The API end to end: real HTTP over loopback into the service, the module
// loaded by name, simulated dispensers on pseudo-terminals and a real SQLite
// file. Figures are checked against the simulator's own.
//
// CTest labels: threads
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "forecourt/SimulatedChannel.h"
#include "tests/forecourt/ForecourtRig.h"

namespace vm30::forecourt::test {
namespace {

// Runs the service in-process over two simulated channels of two dispensers and checks what its
// HTTP answers say against the simulator. The fixture builds a new rig, with its own store, for
// every test and goes on only when all pumps are online. Most tests drive a pump through Deliver,
// which authorises it and polls the transaction list until a newer record appears, then compare
// that record with a snapshot from Simulated. Pump states and records are produced on other
// threads, so results are awaited with WaitUntil or WaitForState, not read straight after a
// command. EventReader does the same for the event stream, collecting its text on a thread of its
// own.
class ApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        rig_ = std::make_unique<ForecourtRig>(SimulatedConfig(2, 2));
        ASSERT_TRUE(rig_->WaitAllOnline());
    }

    // Returns a copy, so the figures stay as they were at the call while the simulator runs on.
    // The pump is dereferenced without a check: pass only numbers the rig has, here 1 or 2 for
    // both arguments.
    [[nodiscard]] SimulatedPump Simulated(int channel, int dispenser) const {
        return *rig_->Service().Simulation(channel)->Pump(dispenser);
    }

    // Authorises and waits for the record; returns it.
    json Deliver(int channel, int dispenser, const std::string& body) {
        // The newest id before the authorisation is the mark to beat; limit=1 works because the
        // list comes newest first. With an empty store the mark is 0, so id 1 counts as new; on a
        // second delivery the mark is 1 and the wait ends at 2. Any newer record ends it,
        // whichever pump it came from, so two deliveries must not overlap here.
        const auto before = rig_->Get("/api/v1/transactions?limit=1").body["transactions"];
        const std::int64_t last = before.empty() ? 0 : before[0]["id"].get<std::int64_t>();
        const Reply authorised = rig_->Post(Path(channel, dispenser) + "/authorize", body);
        EXPECT_EQ(authorised.status, 200) << authorised.body.dump();
        json record;
        // EXPECT and not ASSERT, because gtest's fatal checks can only return from a void
        // function. If the wait runs out, the caller gets a null record and its first typed read
        // throws.
        EXPECT_TRUE(WaitUntil([&] {
            const auto list = rig_->Get("/api/v1/transactions?limit=1").body["transactions"];
            if (!list.empty() && list[0]["id"].get<std::int64_t>() > last) {
                record = list[0];
                return true;
            }
            return false;
        }));
        return record;
    }

    static std::string Path(int channel, int dispenser) {
        return "/api/v1/pumps/" + std::to_string(channel) + "/" + std::to_string(dispenser);
    }

    std::unique_ptr<ForecourtRig> rig_;
};

TEST_F(ApiTest, EveryPumpIsListedWithItsPricesAndIdle) {
    const Reply pumps = rig_->Get("/api/v1/pumps");
    ASSERT_EQ(pumps.status, 200);
    // Two channels of two dispensers make four entries.
    ASSERT_EQ(pumps.body["pumps"].size(), 4U);
    for (const auto& pump : pumps.body["pumps"]) {
        EXPECT_EQ(pump["state"], "idle");
        EXPECT_TRUE(pump["online"].get<bool>());
        EXPECT_EQ(pump["nozzles"][0]["prices"], json({52.30, 53.10}));
        EXPECT_EQ(pump["nozzles"][1]["grade"], "A-92");
    }
    const Reply one = rig_->Get("/api/v1/pumps/2/1");
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(one.body["channel"], 2);
    EXPECT_EQ(one.body["dispenser"], 1);
    // Client(false) sends no token, so this also shows that the health check answers without one.
    EXPECT_EQ(ForecourtRig::Of(rig_->Client(false)->Get("/healthz")).body["status"], "ok");
}

// The list is served from texts the pollers keep: it must follow the live
// volume, not only state changes, and end where each pump's own answer is.
// The HTTP layer refuses unknown pumps first; the service itself must too,
// for the callers after it (tills, the fleet link), without a line call.
TEST_F(ApiTest, ACommandForAPumpNotConfiguredIsAnsweredUnknownPump) {
    Forecourt& service = rig_->Service();
    std::vector<NozzleTotals> totals;
    const std::pair<int, int> pumps[] = {{1, 9}, {3, 1}, {0, 0}};
    for (const auto& [channel, dispenser] : pumps) {
        SCOPED_TRACE(std::to_string(channel) + "/" + std::to_string(dispenser));
        const std::string message =
            "unknown pump " + std::to_string(channel) + "/" + std::to_string(dispenser);
        for (const Outcome& outcome :
             {service.Authorize(channel, dispenser, std::nullopt),
              service.StopPump(channel, dispenser), service.SetPrice(channel, dispenser, 1, 0, 1.0),
              service.SelectPriceLevel(channel, dispenser, 1),
              service.ReadTotals(channel, dispenser, totals)}) {
            EXPECT_EQ(outcome.kind, OutcomeKind::UnknownPump);
            EXPECT_EQ(outcome.message, message);
        }
    }
    EXPECT_TRUE(totals.empty());
    EXPECT_EQ(rig_->Post(Path(1, 9) + "/authorize").status, 404);
}

// The list is served from texts the pollers keep: it must follow the live
// volume, not only state changes, and end where each pump's own answer is.
TEST_F(ApiTest, ThePumpListFollowsADeliveryAndAgreesWithEachPump) {
    // Fetches the whole list on each call and picks one pump out of it. A pump that is not listed
    // gives an empty object, so callers read the first key with value() and a default.
    const auto listed = [&](int channel, int dispenser) {
        const Reply reply = rig_->Get("/api/v1/pumps");
        for (const auto& pump : reply.body["pumps"]) {
            if (pump["channel"] == channel && pump["dispenser"] == dispenser) {
                return pump;
            }
        }
        return json::object();
    };
    // The preset has to be large enough for a partly delivered volume to be seen in the list
    // before the pump finishes.
    ASSERT_EQ(rig_->Post(Path(2, 2) + "/authorize", R"({"volume": 40})").status, 200);
    EXPECT_TRUE(WaitUntil([&] {
        const json pump = listed(2, 2);
        // The state is tested first: for an empty object value() gives "", and the look-ups of
        // "volume", which need the key to exist, are skipped.
        return pump.value("state", "") == "fuelling" && pump["volume"].get<double>() > 0.0 &&
               pump["volume"].get<double>() < 40.0;
    })) << listed(2, 2).dump();
    ASSERT_TRUE(rig_->WaitForState(2, 2, "finished"));
    // The transaction id may appear later than the finished state. The comparison below makes
    // separate requests, so it needs a pump that no longer changes between them; a null or absent
    // id keeps the wait going.
    EXPECT_TRUE(
        WaitUntil([&] { return listed(2, 2).value("transaction_id", json()).is_number(); }));
    const json pumps = rig_->Get("/api/v1/pumps").body["pumps"];
    ASSERT_EQ(pumps.size(), 4U);
    for (const auto& pump : pumps) {
        // Whole objects are compared, so a key that only one of the two answers carries fails the
        // test as well.
        EXPECT_EQ(pump, rig_->Pump(pump["channel"].get<int>(), pump["dispenser"].get<int>()));
    }
    EXPECT_DOUBLE_EQ(listed(2, 2)["volume"].get<double>(), 40.0);
}

// At 52.30 a litre, 100 of money is reached near 1.912 l, which is not a whole metering step. That
// makes this the case where the dispenser's money and the recorded amount may differ, while the
// volume must match exactly.
TEST_F(ApiTest, AMoneyPresetDeliveryIsRecordedOnceWithTheDispensersFigures) {
    const json t = Deliver(1, 2, R"({"amount": 100})");
    const SimulatedPump sim = Simulated(1, 2);
    EXPECT_EQ(sim.state, 5);  // finished
    EXPECT_DOUBLE_EQ(t["volume"].get<double>(), sim.volume);
    // The dispenser stops at the first metering step past the preset; the
    // driver reports the preset itself when within 0.11 of it.
    EXPECT_NEAR(sim.money, 100.0, 0.11);
    EXPECT_DOUBLE_EQ(t["amount"].get<double>(), 100.0);
    // Each inner list is a pair that starts with a string, so the JSON library builds an object
    // here and not an array of arrays.
    EXPECT_EQ(t["preset"], json({{"kind", "amount"}, {"value", 100.0}}));
    EXPECT_EQ(t["unit_price"], 52.3);
    EXPECT_EQ(t["nozzle"], 1);
    EXPECT_EQ(t["state"], "open");
    EXPECT_FALSE(t["recovered"].get<bool>());
    // Both readings come from the record itself, so the growth is measured over this delivery
    // alone. With 1.912 l delivered it can show as 1.9 or 2.0, depending on where the counter
    // stood before, which is why the check allows one full tenth.
    const double grown =
        t["totals_after"][0]["first"].get<double>() - t["totals_before"][0]["first"].get<double>();
    EXPECT_NEAR(grown, sim.volume, 0.1 + 1e-9);  // the counter reads in tenths
    EXPECT_EQ(rig_->Pump(1, 2)["transaction_id"], t["id"]);
    // Asked without a limit, so that a second record of the same delivery would show.
    EXPECT_EQ(rig_->Get("/api/v1/transactions").body["transactions"].size(), 1U);
}

// A volume preset ends on the exact figure, so no tolerance is needed for the litres. The amount
// is 3 * 52.30 = 156.90, with 1e-9 left for floating-point rounding.
TEST_F(ApiTest, AVolumePresetDeliversExactlyThatVolume) {
    const json t = Deliver(2, 1, R"({"volume": 3})");
    EXPECT_DOUBLE_EQ(t["volume"].get<double>(), 3.0);
    EXPECT_DOUBLE_EQ(t["amount"].get<double>(), Simulated(2, 1).money);
    EXPECT_NEAR(t["amount"].get<double>(), 3 * 52.30, 1e-9);
    // A second delivery on the same pump starts from its finished state.
    const json second = Deliver(2, 1, R"({"volume": 2})");
    // The ids are consecutive, so nothing else was recorded between the two deliveries.
    EXPECT_EQ(second["id"].get<int>(), t["id"].get<int>() + 1);
    EXPECT_DOUBLE_EQ(second["volume"].get<double>(), 2.0);
}

TEST_F(ApiTest, ClearingMarksPaidOnceAndListsFilterByState) {
    const json t = Deliver(1, 1, R"({"volume": 1})");
    const std::string clear =
        "/api/v1/transactions/" + std::to_string(t["id"].get<int>()) + "/clear";
    const Reply cleared = rig_->Post(clear);
    EXPECT_EQ(cleared.status, 200);
    EXPECT_EQ(cleared.body["state"], "paid");
    EXPECT_TRUE(cleared.body["paid_at"].is_string());
    // Clearing is not repeatable: the second call finds the transaction already paid and
    // conflicts, while an id that was never given out is simply not found.
    EXPECT_EQ(rig_->Post(clear).status, 409);
    EXPECT_EQ(rig_->Post("/api/v1/transactions/999/clear").status, 404);
    EXPECT_TRUE(rig_->Get("/api/v1/transactions?state=open").body["transactions"].empty());
    EXPECT_EQ(rig_->Get("/api/v1/transactions?state=paid").body["transactions"].size(), 1U);
    // The two dates lie on either side of any real run: a start in 2999 leaves the record out, one
    // in 2000 lets it in.
    EXPECT_TRUE(
        rig_->Get("/api/v1/transactions?since=2999-01-01T00:00:00Z").body["transactions"].empty());
    EXPECT_EQ(
        rig_->Get("/api/v1/transactions?since=2000-01-01T00:00:00Z").body["transactions"].size(),
        1U);
}

TEST_F(ApiTest, AFuellingPumpRefusesAuthorisationAndStopsInTwoSteps) {
    // 900 l is within the accepted volume range, yet far more than can flow during the test, so
    // the pump is still fuelling when the next requests arrive.
    ASSERT_EQ(rig_->Post(Path(1, 1) + "/authorize", R"({"volume": 900})").status, 200);
    ASSERT_TRUE(rig_->WaitForState(1, 1, "fuelling"));
    const Reply again = rig_->Post(Path(1, 1) + "/authorize", "{}");
    EXPECT_EQ(again.status, 409);
    EXPECT_NE(again.body["error"]["message"].get<std::string>().find("fuelling"),
              std::string::npos);
    // The first stop only suspends the delivery and the second ends it. Each answer already
    // carries the state that was reached, so no wait is needed between them.
    const Reply stopped = rig_->Post(Path(1, 1) + "/stop");
    EXPECT_EQ(stopped.status, 200);
    EXPECT_EQ(stopped.body["state"], "suspended");
    EXPECT_EQ(rig_->Post(Path(1, 1) + "/stop").body["state"], "finished");
    // The record is stored after the pump finishes. The id on the pump tells that it is there, and
    // only then is the first list entry read.
    ASSERT_TRUE(WaitUntil([&] { return !rig_->Pump(1, 1)["transaction_id"].is_null(); }));
    const json t = rig_->Get("/api/v1/transactions").body["transactions"][0];
    EXPECT_DOUBLE_EQ(t["volume"].get<double>(), Simulated(1, 1).volume);
    EXPECT_GT(t["volume"].get<double>(), 0.0);
    EXPECT_LT(t["volume"].get<double>(), 900.0);
    EXPECT_EQ(rig_->Post(Path(1, 1) + "/stop").status, 409);  // nothing left to stop
}

TEST_F(ApiTest, APriceSetThroughTheApiPricesTheNextDelivery) {
    const Reply priced =
        rig_->Put(Path(1, 2) + "/prices", R"({"nozzle": 1, "level": 1, "price": 55.55})");
    ASSERT_EQ(priced.status, 200);
    EXPECT_EQ(priced.body["nozzles"][0]["prices"], json({52.30, 55.55}));
    // The new price belongs to level 1. Without this switch the delivery could be priced from
    // level 0, at 52.30, and the test would not show that the new price is used: 2 l at 55.55 make
    // 111.10.
    const Reply level = rig_->Put(Path(1, 2) + "/price-level", R"({"level": 1})");
    ASSERT_EQ(level.status, 200);
    EXPECT_EQ(level.body["price_level"], 1);
    const json t = Deliver(1, 2, R"({"volume": 2})");
    EXPECT_EQ(t["unit_price"], 55.55);
    EXPECT_NEAR(t["amount"].get<double>(), 2 * 55.55, 1e-9);
}

TEST_F(ApiTest, TotalsGrowByTheDelivery) {
    const Reply before = rig_->Get(Path(2, 2) + "/totals");
    ASSERT_EQ(before.status, 200);
    ASSERT_EQ(before.body["nozzles"].size(), 2U);
    Deliver(2, 2, R"({"volume": 4})");
    const Reply after = rig_->Get(Path(2, 2) + "/totals");
    // A whole number of litres moves a counter that reads in tenths by exactly 40 steps, so unlike
    // the money preset this needs no tolerance beyond rounding.
    EXPECT_NEAR(after.body["nozzles"][0]["first"].get<double>() -
                    before.body["nozzles"][0]["first"].get<double>(),
                4.0, 1e-9);
    // The delivery was drawn from the first nozzle, so the second one's totals must not move at
    // all.
    EXPECT_EQ(after.body["nozzles"][1], before.body["nozzles"][1]);
}

TEST_F(ApiTest, EmergencyStopHaltsEveryFlowingPump) {
    for (const auto& path : {Path(1, 1), Path(2, 2)}) {
        ASSERT_EQ(rig_->Post(path + "/authorize", R"({"volume": 900})").status, 200);
    }
    // Both pumps must be flowing before the stop is sent, otherwise it might act on a pump that
    // has not started. They are on different channels, so the stop has to reach both lines.
    ASSERT_TRUE(rig_->WaitForState(1, 1, "fuelling"));
    ASSERT_TRUE(rig_->WaitForState(2, 2, "fuelling"));
    const Reply stopped = rig_->Post("/api/v1/emergency-stop");
    ASSERT_EQ(stopped.status, 200);
    // All four pumps are reported as stopped, the two idle ones included; the simulator shows
    // below that an idle pump stays in state 0.
    EXPECT_EQ(stopped.body["stopped"].size(), 4U);
    EXPECT_TRUE(stopped.body["failed"].empty());
    EXPECT_EQ(Simulated(1, 1).state, 4);  // suspended: no product flows
    EXPECT_EQ(Simulated(2, 2).state, 4);
    EXPECT_EQ(Simulated(1, 2).state, 0);
}

TEST_F(ApiTest, LineStatisticsCountThePolls) {
    const Reply stats = rig_->Get("/api/v1/line-stats");
    ASSERT_EQ(stats.status, 200);
    ASSERT_EQ(stats.body["channels"].size(), 2U);
    for (const auto& channel : stats.body["channels"]) {
        // The counters are above zero at this point because SetUp waited for every pump to answer.
        // A simulated line loses nothing, so a single failed exchange is an error here.
        EXPECT_GT(channel["exchanges"].get<int>(), 0);
        EXPECT_GT(channel["polls"].get<int>(), 0);
        EXPECT_EQ(channel["failed"], 0);
        EXPECT_NE(channel["device"].get<std::string>().find("simulated-line-"), std::string::npos);
    }
}

// Reads an event stream on a thread of its own until `enough` says so, or
// until it is destroyed (a failed check must not leave the stream open).
class EventReader {
public:
    // The id and the predicate are captured by value, because the thread may still use them after
    // the caller's arguments are gone. An empty id sends no header and so starts a plain stream
    // without a replay.
    EventReader(const ForecourtRig& rig, const std::string& lastEventId,
                std::function<bool(const std::string&)> enough)
        : client_(rig.Client()), thread_([this, lastEventId, enough = std::move(enough)] {
              httplib::Headers headers;
              if (!lastEventId.empty()) {
                  headers.emplace("Last-Event-ID", lastEventId);
              }
              // Get blocks this thread until the receiver returns false or the connection ends.
              // Each piece is added before the test, so the text that satisfies the predicate is
              // kept. The predicate runs with the mutex held and must not call Text(), which would
              // lock it again.
              client_->Get("/api/v1/events", headers, [&](const char* data, std::size_t size) {
                  const std::lock_guard lock(mutex_);
                  text_.append(data, size);
                  return !stopping_ && !enough(text_);
              });
          }) {}
    // The order matters: the flag makes the next piece end the request, stop() wakes a read that
    // would get no more data, and join() waits for the thread. The lock is released before the
    // join because the receiver needs it. A thread left unjoined would terminate the program.
    ~EventReader() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        client_->stop();
        thread_.join();
    }
    // The running thread holds a pointer to this object, so it can be neither copied nor moved.
    EventReader(const EventReader&) = delete;
    EventReader& operator=(const EventReader&) = delete;
    EventReader(EventReader&&) = delete;
    EventReader& operator=(EventReader&&) = delete;

    std::string Text() {
        const std::lock_guard lock(mutex_);
        return text_;
    }

private:
    std::mutex mutex_;
    std::string text_;
    bool stopping_ = false;
    std::unique_ptr<httplib::Client> client_;
    // Declared last so that it starts last: members are initialised in this order, and the thread
    // uses the mutex, the text, the flag and the client at once.
    std::thread thread_;
};

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(ApiTest, EventsShowStatesProgressAndTheTransactionAndResumeFromTheStore) {
    std::string seen;
    {
        EventReader reader(
            *rig_, "", [](const std::string& text) { return Has(text, "event: transaction\n"); });
        ASSERT_TRUE(WaitUntil([&] { return Has(reader.Text(), "vm30-forecourt events"); }));
        Deliver(1, 1, R"({"volume": 5})");
        ASSERT_TRUE(WaitUntil([&] { return Has(reader.Text(), "event: transaction\n"); }));
        seen = reader.Text();
    }
    EXPECT_TRUE(Has(seen, "event: pump\ndata: {")) << seen;
    EXPECT_TRUE(Has(seen, "\"state\":\"fuelling\"")) << seen;
    EXPECT_TRUE(Has(seen, "event: progress\ndata: {")) << seen;
    EXPECT_TRUE(Has(seen, "event: transaction\nid: 1\ndata: {\"amount\"")) << seen;
    // The stream opens with the forecourt as it is, before any change.
    const auto snapshot = seen.find("event: snapshot\ndata: {\"pumps\":[{");
    EXPECT_NE(snapshot, std::string::npos) << seen;
    EXPECT_LT(snapshot, seen.find("event: pump\n")) << seen;
    // The sale's own events, from its authorisation to its record.
    std::vector<std::string> saleStates;
    const std::string marker = "event: sale\ndata: ";
    for (auto at = seen.find(marker); at != std::string::npos; at = seen.find(marker, at + 1)) {
        const auto start = at + marker.size();
        saleStates.push_back(json::parse(seen.substr(start, seen.find('\n', start) - start))
                                 .at("state")
                                 .get<std::string>());
    }
    EXPECT_EQ(saleStates, (std::vector<std::string>{"authorised", "fuelling", "payable"})) << seen;

    Deliver(1, 2, R"({"volume": 1})");
    // Resuming after transaction 1 replays 2 only, from the database.
    EventReader resumed(*rig_, "1",
                        [](const std::string& text) { return Has(text, "event: transaction\n"); });
    ASSERT_TRUE(WaitUntil([&] { return Has(resumed.Text(), "event: transaction\n"); }));
    EXPECT_TRUE(Has(resumed.Text(), "id: 2\n"));
    EXPECT_FALSE(Has(resumed.Text(), "id: 1\n"));
}

}  // namespace
}  // namespace vm30::forecourt::test

namespace vm30::forecourt::test {
namespace {

// A delivery stopped before the counters (read in tenths of a litre) move
// is still a delivery: its readout decides, not the counters.
TEST(ApiSmallDelivery, ADeliveryTooSmallForTheCountersIsRecorded) {
    Config config = SimulatedConfig(1, 1, 0.25);  // 1 l/min: 0.1 l takes 6 s
    // No poll comes between the start and the stops: only the start and the
    // final readout see this delivery.
    config.polling.intervalMs = 2000;
    ForecourtRig rig(config);
    ASSERT_TRUE(rig.WaitAllOnline());
    // No preset is given, so only the stops below end the delivery.
    ASSERT_EQ(rig.Post("/api/v1/pumps/1/1/authorize", "{}").status, 200);
    std::this_thread::sleep_for(300ms);  // a few millilitres
    ASSERT_EQ(rig.Post("/api/v1/pumps/1/1/stop").body["state"], "suspended");
    ASSERT_EQ(rig.Post("/api/v1/pumps/1/1/stop").body["state"], "finished");
    const SimulatedPump sim = *rig.Service().Simulation(1)->Pump(1);
    // These two checks guard the test's own premise: something flowed, at 1 l/min about 0.005 l in
    // 300 ms, but less than one step of the counters.
    ASSERT_GT(sim.volume, 0.0);
    ASSERT_LT(sim.volume, 0.1);
    ASSERT_TRUE(WaitUntil([&] { return !rig.Pump(1, 1)["transaction_id"].is_null(); }));
    const json t = rig.Get("/api/v1/transactions").body["transactions"][0];
    EXPECT_DOUBLE_EQ(t["volume"].get<double>(), sim.volume);
    EXPECT_DOUBLE_EQ(t["amount"].get<double>(), sim.money);
}

}  // namespace
}  // namespace vm30::forecourt::test
