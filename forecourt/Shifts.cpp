// Shifts: every pump's counters read when a shift opens and when it closes,
// and the close report that sets the sales recorded between against them.
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "forecourt/Forecourt.h"
#include "forecourt/JsonViews.h"
#include "forecourt/Log.h"
#include "forecourt/Text.h"

namespace vm30::forecourt {

namespace {

using nlohmann::json;

std::string PumpKey(int channel, int dispenser) {
    return std::to_string(channel) + "/" + std::to_string(dispenser);
}

double Round(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

// The growth of a pump's counters from `open` to `close`, summed over the
// nozzles read both times: volume, money.
std::pair<double, double> Growth(const json& open, const json& close) {
    double volume = 0.0;
    double money = 0.0;
    for (const auto& after : close) {
        for (const auto& before : open) {
            if (before.value("nozzle", 0) == after.value("nozzle", -1)) {
                volume += after.value("first", 0.0) - before.value("first", 0.0);
                money += after.value("second", 0.0) - before.value("second", 0.0);
            }
        }
    }
    return {volume, money};
}

// Digits kept of a volume difference: the counters' own resolution is far
// coarser, so anything below this is the arithmetic's.
constexpr int kVolumeDecimals = 3;
// The step of the counters as the driver reads them (volume and money):
// each reading is cut to it, so a balanced shift differs by less than one.
constexpr double kCounterStep = 0.1;

}  // namespace

std::string Forecourt::ReadAllTotals() {
    // Every channel at once.
    std::vector<
        std::tuple<int, int, std::shared_ptr<std::vector<NozzleTotals>>, std::future<Outcome>>>
        reads;
    for (const auto& channel : config_.channels) {
        for (const int dispenser : channel.dispensers) {
            auto out = std::make_shared<std::vector<NozzleTotals>>();
            reads.emplace_back(channel.number, dispenser, out,
                               PollerOf(channel.number)->ReadTotals(dispenser, out));
        }
    }
    json totals = json::object();
    for (auto& [channel, dispenser, out, future] : reads) {
        const Outcome outcome = Wait(std::move(future), channel);
        // A pump that could not be read has no reconciliation this shift.
        totals[PumpKey(channel, dispenser)] = outcome.Ok() ? TotalsJson(*out) : json(nullptr);
    }
    return totals.dump();
}

void Forecourt::OpenShiftIfNone() {
    if (store_->CurrentShift()) {
        return;
    }
    const std::string totals = ReadAllTotals();
    const auto id = store_->OpenShift(FormatTime(std::chrono::system_clock::now()), totals);
    log::Info("shift " + std::to_string(id) + " opened");
}

std::string Forecourt::CloseShift() {
    const std::lock_guard lock(shiftMutex_);
    OpenShiftIfNone();
    const ShiftRow shift = *store_->CurrentShift();
    const std::string closeText = ReadAllTotals();
    const std::string closedAt = FormatTime(std::chrono::system_clock::now());
    const json open = json::parse(shift.totalsOpen, nullptr, false);
    const json close = json::parse(closeText);
    const int decimals = config_.service.moneyDecimals;

    struct Sum {
        std::int64_t sales = 0;
        double volume = 0.0;
        double amount = 0.0;
        double metered = 0.0;
        std::string name;
    };
    std::map<std::pair<int, int>, Sum> pumps;
    std::map<int, Sum> grades;  // no grade: -1
    Sum all;
    for (const auto& row : store_->SaleTotalsBetween(shift.openedAt, closedAt)) {
        for (Sum* sum :
             {&pumps[{row.channel, row.dispenser}], &grades[row.gradeId.value_or(-1)], &all}) {
            sum->sales += row.sales;
            sum->volume += row.volume;
            sum->amount += row.amount;
            sum->metered += row.metered;
        }
        grades[row.gradeId.value_or(-1)].name = row.gradeName;
    }
    json pumpList = json::array();
    for (const auto& channel : config_.channels) {
        for (const int dispenser : channel.dispensers) {
            const Sum& sum = pumps[{channel.number, dispenser}];
            const std::string key = PumpKey(channel.number, dispenser);
            const json before = open.is_object() ? open.value(key, json(nullptr)) : json(nullptr);
            const json after = close.value(key, json(nullptr));
            json reconciliation = nullptr;
            json counters = nullptr;
            if (before.is_array() && after.is_array()) {
                const auto [volume, money] = Growth(before, after);
                counters = {{"volume", Round(volume, kVolumeDecimals)},
                            {"amount", Round(money, decimals)}};
                // What the counters show beyond the recorded sales: 0 when
                // every litre and every unit of money is in a sale.
                const double dv = Round(volume - sum.volume, kVolumeDecimals);
                const double dm = Round(money - sum.metered, decimals);
                reconciliation = {
                    {"volume", dv},
                    {"amount", dm},
                    {"balanced", std::fabs(dv) < kCounterStep && std::fabs(dm) < kCounterStep}};
            }
            pumpList.push_back({{"channel", channel.number},
                                {"dispenser", dispenser},
                                {"name", channel.PumpName(dispenser)},
                                {"sales", sum.sales},
                                {"volume", Round(sum.volume, kVolumeDecimals)},
                                {"amount", Round(sum.amount, decimals)},
                                {"totals_open", before},
                                {"totals_close", after},
                                {"counters", counters},
                                {"reconciliation", reconciliation}});
        }
    }
    json gradeList = json::array();
    for (const auto& [id, sum] : grades) {
        gradeList.push_back({{"grade_id", id < 0 ? json(nullptr) : json(id)},
                             {"grade_name", sum.name.empty() ? json(nullptr) : json(sum.name)},
                             {"sales", sum.sales},
                             {"volume", Round(sum.volume, kVolumeDecimals)},
                             {"amount", Round(sum.amount, decimals)}});
    }
    const json report = {{"id", shift.id},
                         {"opened_at", shift.openedAt},
                         {"closed_at", closedAt},
                         {"sales", all.sales},
                         {"volume", Round(all.volume, kVolumeDecimals)},
                         {"amount", Round(all.amount, decimals)},
                         {"grades", gradeList},
                         {"pumps", pumpList}};
    const std::string text = JsonText(report);
    // Closed, told to the head office and the next opened in one write.
    const auto next = store_->CloseShift(shift.id, closedAt, text, closeText);
    log::Info("shift " + std::to_string(shift.id) + " closed: " + std::to_string(all.sales) +
              " sales; shift " + std::to_string(next) + " opened");
    return text;
}

}  // namespace vm30::forecourt
