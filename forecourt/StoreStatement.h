// The store's prepared statements and its column helpers, shared by the
// store's own units (Store.cpp, StoreQueries.cpp) and by nothing else.
#pragma once

#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "forecourt/Store.h"

namespace vm30::forecourt {

namespace store {

inline constexpr const char* kTransactionColumns =
    "id, channel, dispenser, started_at, ended_at, preset_kind, preset_value, volume, amount, "
    "unit_price, nozzle, totals_before, totals_after, state, paid_at, recovered, metered_amount, "
    "prepaid, refund_due, grade_id, grade_name, emergency_stopped, at_dispenser, locked_by, "
    "locked_until, paid_by, payment_ref";

inline std::string TotalsToText(const std::vector<NozzleTotals>& totals) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& t : totals) {
        array.push_back({{"nozzle", t.nozzle}, {"first", t.first}, {"second", t.second}});
    }
    return array.dump();
}

inline std::vector<NozzleTotals> TotalsFromText(const std::string& text) {
    std::vector<NozzleTotals> totals;
    const auto array = nlohmann::json::parse(text, nullptr, false);
    if (!array.is_array()) {
        return totals;
    }
    for (const auto& item : array) {
        totals.push_back(
            {item.value("nozzle", 0), item.value("first", 0.0), item.value("second", 0.0)});
    }
    return totals;
}

inline std::string PricesToText(const std::vector<NozzlePrice>& prices) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& p : prices) {
        array.push_back({{"nozzle", p.nozzle}, {"price", p.price}});
    }
    return array.dump();
}

inline std::vector<NozzlePrice> PricesFromText(const std::string& text) {
    std::vector<NozzlePrice> prices;
    const auto array = nlohmann::json::parse(text, nullptr, false);
    if (!array.is_array()) {
        return prices;
    }
    for (const auto& item : array) {
        prices.push_back({item.value("nozzle", 0), item.value("price", 0.0)});
    }
    return prices;
}

}  // namespace store

// A prepared statement, finalised when it goes out of scope.
class Store::Statement {
public:
    Statement(Store& store, const std::string& sql) : store_(store) {
        if (sqlite3_prepare_v2(store.db_, sql.c_str(), -1, &statement_, nullptr) != SQLITE_OK) {
            store.Fail("cannot prepare a statement");
        }
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&&) = delete;
    Statement& operator=(Statement&&) = delete;

    Statement& Bind(std::int64_t value) {
        Check(sqlite3_bind_int64(statement_, ++index_, value));
        return *this;
    }
    Statement& Bind(double value) {
        Check(sqlite3_bind_double(statement_, ++index_, value));
        return *this;
    }
    Statement& Bind(const std::string& value) {
        Check(sqlite3_bind_text(statement_, ++index_, value.c_str(), static_cast<int>(value.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    Statement& BindNull() {
        Check(sqlite3_bind_null(statement_, ++index_));
        return *this;
    }
    Statement& Bind(const std::optional<Preset>& preset) {
        if (preset) {
            Bind(std::string(PresetKindName(preset->kind)));
            return Bind(preset->value);
        }
        BindNull();
        return BindNull();
    }

    // True while there is a row to read.
    bool Step() {
        const int result = sqlite3_step(statement_);
        if (result == SQLITE_ROW) {
            return true;
        }
        if (result != SQLITE_DONE) {
            store_.Fail("cannot execute a statement");
        }
        return false;
    }

    [[nodiscard]] bool IsNull(int column) const {
        return sqlite3_column_type(statement_, column) == SQLITE_NULL;
    }
    [[nodiscard]] std::int64_t Int(int column) const {
        return sqlite3_column_int64(statement_, column);
    }
    [[nodiscard]] double Real(int column) const {
        return sqlite3_column_double(statement_, column);
    }
    [[nodiscard]] std::string Text(int column) const {
        const auto* text = sqlite3_column_text(statement_, column);
        return text != nullptr ? reinterpret_cast<const char*>(text) : "";
    }
    [[nodiscard]] std::optional<Preset> PresetAt(int column) const {
        const auto kind = PresetKindByName(Text(column));
        if (IsNull(column) || !kind) {
            return std::nullopt;
        }
        return Preset{*kind, Real(column + 1)};
    }

private:
    void Check(int result) {
        if (result != SQLITE_OK) {
            store_.Fail("cannot bind a value");
        }
    }

    Store& store_;
    sqlite3_stmt* statement_ = nullptr;
    int index_ = 0;
};

// BEGIN IMMEDIATE until Commit(); rolled back when left without one.
class Store::WriteTransaction {
public:
    explicit WriteTransaction(Store& store) : store_(store) { store_.Execute("BEGIN IMMEDIATE"); }
    ~WriteTransaction() {
        if (!committed_) {
            sqlite3_exec(store_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
    WriteTransaction(WriteTransaction&&) = delete;
    WriteTransaction& operator=(WriteTransaction&&) = delete;

    void Commit() {
        store_.Execute("COMMIT");
        committed_ = true;
    }

private:
    Store& store_;
    bool committed_ = false;
};

}  // namespace vm30::forecourt
