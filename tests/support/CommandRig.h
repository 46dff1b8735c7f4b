// Shared helpers for the dispenser command tests: a driver object on a
// scripted, recording dispatcher; expected request frames; the outcome of a
// call as exact error class and message; a snapshot of the driver state a
// rejected call must leave alone.
#pragma once

#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <typeinfo>
#include <vector>

#include "driver/LocalDriver.h"
#include "driver/VM30.h"
#include "runtime/Win1251.h"
#include "support/Frames.h"
#include "support/ScriptedDispatcher.h"

namespace vm30::test {

// Packs a non-negative integer into `width` packed decimal bytes, least
// significant digit pair first (independent of the driver's encoder).
inline Bytes Packed(std::uint64_t value, int width) {
    Bytes bytes;
    for (int i = 0; i < width; ++i) {
        const auto pair = static_cast<unsigned>(value % 100U);
        value /= 100U;
        bytes.push_back(static_cast<std::uint8_t>(((pair / 10U) << 4U) | (pair % 10U)));
    }
    return bytes;
}

inline Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The texts a host sees, spelt out here rather than taken from the driver.
namespace msg {
inline const std::string kBadDispenser = Win1251<u8"Номер колонки выходит за допустимый диапозон">;
inline const std::string kBadChannel =
    Win1251<u8"Номер канала выходит за допустимый диапазон (1..20)">;
inline const std::string kBadNozzle = Win1251<u8"Некорректный номер пистолета (1..6)">;
inline const std::string kVolumeTooLarge =
    Win1251<u8"Слишком большое количество литров задано на отпуск">;
inline const std::string kAmountTooLarge = Win1251<u8"Отпуск задан на слишком большую сумму">;
inline const std::string kPriceTooLarge = Win1251<u8"Слишком большая цена">;
inline const std::string kBadPriceLevel = Win1251<u8"Неверный уровень цены">;
inline const std::string kCantStart = "Can't START POMP";
inline const std::string kCantStop = "Can't STOP POMP";
inline const std::string kCantGetState = "Can't GetSost";
inline const std::string kVolumePresetFailed = Win1251<u8"Ошибка задания отпуска по литрам">;
inline const std::string kAmountPresetFailed = Win1251<u8"Ошибка задания отпуска по сумме">;
inline const std::string kPriceFailed = Win1251<u8"Ошибка задания цены">;
inline const std::string kPriceLevel1Failed = "Can't Set Prix 1";
inline const std::string kPriceLevel2Failed = "Can't Set Prix 2";
inline const std::string kReadFailed = Win1251<u8"Ошибка запроса данных транзакции">;
inline const std::string kSetTotalFailed = Win1251<u8"Ошибка установки суммарного счетчика">;
}  // namespace msg

// What a call raised: the exact class, and the message where it is fixed.
enum class Raised : std::uint8_t { Nothing, Exception, ESerialIO, EConvertError, Other };

struct Outcome {
    Raised raised = Raised::Nothing;
    std::string message;  // empty for Nothing and EConvertError (wording is free)

    friend bool operator==(const Outcome&, const Outcome&) = default;
    friend void PrintTo(const Outcome& outcome, std::ostream* os) {
        static constexpr const char* kNames[] = {"nothing", "Exception", "ESerialIO",
                                                 "EConvertError", "other"};
        *os << kNames[static_cast<int>(outcome.raised)] << " \"" << outcome.message << '"';
    }
};

inline Outcome Ok() { return {}; }
inline Outcome Raises(const std::string& message) { return {Raised::Exception, message}; }
inline Outcome SerialIO(const std::string& message) { return {Raised::ESerialIO, message}; }
inline Outcome ConvertError() { return {Raised::EConvertError, {}}; }

template <typename F>
Outcome Capture(F&& call) {
    try {
        call();
    } catch (const EConvertError&) {
        return ConvertError();
    } catch (const ESerialIO& e) {
        return {typeid(e) == typeid(ESerialIO) ? Raised::ESerialIO : Raised::Other, e.Message()};
    } catch (const Exception& e) {
        return {typeid(e) == typeid(Exception) ? Raised::Exception : Raised::Other, e.Message()};
    } catch (...) {
        return {Raised::Other, {}};
    }
    return Ok();
}

// One transfer as the dispatcher saw it.
struct Sent {
    std::uint8_t channel = 0;
    Bytes frame;
    std::uint8_t replyLength = 0;

    friend bool operator==(const Sent&, const Sent&) = default;
    friend void PrintTo(const Sent& sent, std::ostream* os) {
        *os << "channel " << int{sent.channel} << ", reply " << int{sent.replyLength} << ", frame";
        static constexpr char kHex[] = "0123456789ABCDEF";
        for (const std::uint8_t byte : sent.frame) {
            *os << ' ' << kHex[byte >> 4U] << kHex[byte & 0x0FU];
        }
    }
};

// A fresh driver object on its own scripted dispatcher.
struct Rig {
    explicit Rig(std::uint8_t config = 0x00) : driver(config, 0, &port) {}

    ScriptedDispatcher port;
    internal::LocalDriver driver;

    [[nodiscard]] std::vector<Sent> Transfers() const {
        std::vector<Sent> sent;
        for (const auto& call : port.calls) {
            if (call.op == Op::Transfer) {
                sent.push_back({call.channel, call.Frame(), call.replyLength});
            }
        }
        return sent;
    }

    // The next transfer ends in failure code `code`, returned without raising.
    void FailWithCode(std::int32_t code) {
        Step step;
        step.result = code;
        port.script.push_back(step);
    }
    // The next transfer raises an error of the driver's family; the
    // dispatcher's failure code then is `lastFailure`.
    void FailByRaising(std::int32_t lastFailure = 99) {
        Step step;
        step.raise = Raise::DriverException;
        port.script.push_back(step);
        port.lastFailure = lastFailure;
    }
    // The next transfer succeeds with a reply frame of this data.
    void ReplyWith(const Bytes& data) { port.QueueData(data); }
    void ReplyWith(const Bytes& data, std::uint8_t linkStateAfter) {
        port.QueueData(data, linkStateAfter);
    }
};

// The driver state that a rejected call must not touch.
struct DriverSnapshot {
    explicit DriverSnapshot(TVM30& driver) {
        for (int channel = 1; channel <= kChannelCount; ++channel) {
            links.push_back(driver.GetLinkStateOf(static_cast<std::uint8_t>(channel)));
            for (int dispenser = 1; dispenser <= kDispenserCount; ++dispenser) {
                presets.push_back(driver.GetPresetAmount(channel, dispenser));
            }
        }
    }

    std::vector<std::uint8_t> links;
    std::vector<long double> presets;

    friend bool operator==(const DriverSnapshot& a, const DriverSnapshot& b) {
        if (a.links != b.links || a.presets.size() != b.presets.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.presets.size(); ++i) {
            const bool bothNaN = std::isnan(a.presets[i]) && std::isnan(b.presets[i]);
            if (!bothNaN && a.presets[i] != b.presets[i]) {
                return false;
            }
        }
        return true;
    }
};

}  // namespace vm30::test
