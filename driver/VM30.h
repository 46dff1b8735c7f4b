// The driver module's public interface: the factory export GetVM30 and the
// driver object TVM30, whose virtual operations the host calls by position.
// Positions and signatures are a binary contract with hosts: never move them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Relative, so that the same lines work in the source tree and installed
// (<vm30/driver/VM30.h>); public headers include only downwards: driver ->
// link, runtime.
#include "../link/PortDispatcher.h"
#include "../runtime/Exception.h"

// Hosts bind GetVM30 by name at run time, so there is no import side.
#if defined(_WIN32)
#if defined(VM30_BUILDING_MODULE)
#define VM30_EXPORT __declspec(dllexport)
#else
#define VM30_EXPORT
#endif
#else
#define VM30_EXPORT __attribute__((visibility("default")))
#endif

namespace vm30 {
class TVM30;
namespace internal {
class LocalDriver;
}  // namespace internal
}  // namespace vm30

// The module's only export: a new, independent driver object. Declared
// before the class, which names it a friend.
extern "C" VM30_EXPORT vm30::TVM30* GetVM30(std::uint8_t config, std::uint32_t appHandle,
                                            vm30::PortDispatcher* port);

namespace vm30 {

inline constexpr int kChannelCount = 20;
inline constexpr int kDispenserCount = 32;
inline constexpr int kNozzleCount = 6;

// The record GetState fills. Bytes 2..13 are never written by the driver.
struct DispenserState {
    std::uint8_t StatusByte;  // status byte, low three bits remapped
    std::uint8_t Reserved1;   // 0 after a successful exchange
    std::uint8_t Unused[12];  // left as the caller had them
    std::uint8_t PumpState;   // low three bits of StatusByte
    std::uint8_t Reserved15;  // 0 when PumpState is written
};
static_assert(sizeof(DispenserState) == 16);
static_assert(std::is_standard_layout_v<DispenserState>);
static_assert(offsetof(DispenserState, PumpState) == 14);

// Everything public here is callable from a host: the 23 operations by
// their table positions, delete, and the inline views further down. Hosts
// get their objects from GetVM30 only.
class TVM30 {
public:
    // --- The operation table: position N is virtual slot N. ---------------
    /* 0 */ virtual void AbstractEntry();
    /* 1 */ virtual const char* GetDriverInfo();
    /* 2 */ virtual void SetLinkStateOf(std::uint8_t channel, std::uint8_t state);
    /* 3 */ virtual std::uint8_t GetLinkStateOf(std::uint8_t channel);
    /* 4 */ virtual void StopDispenser(std::int32_t channel, std::int32_t dispenser, std::int32_t);
    /* 5 */ virtual void IdleCall();
    /* 6 */ virtual void ReadDeliveryPair(std::int32_t channel, std::int32_t dispenser,
                                          double& volume, double& money);
    /* 7 */ virtual void ReadTotals(std::int32_t channel, std::int32_t dispenser,
                                    std::int32_t nozzle, double& first, double& second,
                                    std::int32_t, std::int32_t);
    /* 8 */ virtual void SetTotal(std::int32_t channel, std::int32_t dispenser, std::int32_t nozzle,
                                  const double& value, std::int32_t, std::int32_t, std::int32_t);
    /* 9 */ virtual double ReadDelivery(std::int32_t channel, std::int32_t dispenser,
                                        double& money);
    /* 10 */ virtual std::uint8_t GetStateCode(std::uint8_t channel, std::uint8_t dispenser);
    /* 11 */ virtual void SetPrice(std::int32_t channel, std::int32_t dispenser,
                                   std::int32_t nozzle, std::int32_t level, std::int32_t,
                                   double price);
    /* 12 */ virtual std::int32_t SelectPriceLevel(std::int32_t channel, std::int32_t dispenser,
                                                   std::int32_t level);
    /* 13 */ virtual void PresetVolume(std::int32_t channel, std::int32_t dispenser, std::int32_t,
                                       std::int32_t, double volume);
    /* 14 */ virtual void PresetAmount(std::int32_t channel, std::int32_t dispenser, std::int32_t,
                                       std::int32_t, double amount);
    /* 15 */ virtual std::int32_t StartDispenser(std::int32_t channel, std::int32_t dispenser,
                                                 std::int32_t);
    /* 16 */ virtual std::int32_t OpenChannel(std::int32_t channel);
    /* 17 */ virtual std::int32_t ZeroResultCall(std::int32_t, std::int32_t, std::int32_t);
    /* 18 */ virtual void IgnoredCall(std::int32_t, std::int32_t, std::int32_t, std::int32_t);
    /* 19 */ virtual std::int32_t StartDispenserEx(std::int32_t channel, std::int32_t dispenser,
                                                   std::int32_t, std::int32_t);
    /* 20 */ virtual bool GetOption(std::int32_t option, std::int32_t& value);
    /* 21 */ virtual void GetState(std::uint8_t channel, std::uint8_t dispenser, std::int32_t,
                                   DispenserState& state);
    /* 22 */ virtual void StopDispenserEx(std::int32_t channel, std::int32_t dispenser,
                                          std::int32_t, std::uint8_t extra);

    // The host destroys the object with delete; only its own memory is freed.
    virtual ~TVM30() = default;

    TVM30(const TVM30&) = delete;
    TVM30& operator=(const TVM30&) = delete;
    TVM30(TVM30&&) = delete;
    TVM30& operator=(TVM30&&) = delete;

    // Read-only views of the configuration and the money presets, for hosts
    // that want to show them. Non-virtual: they do not touch the table.
    [[nodiscard]] std::uint16_t GetPriceScale() const noexcept { return PriceScale; }
    [[nodiscard]] std::int32_t GetAmountScale() const noexcept { return AmountScale; }
    [[nodiscard]] bool GetSendPriceMode() const noexcept { return SendPriceMode; }
    // 0 for a channel or dispenser outside the tables. Inline, like the
    // three above: the module exports nothing but GetVM30.
    [[nodiscard]] long double GetPresetAmount(std::int32_t channel,
                                              std::int32_t dispenser) const noexcept {
        if (channel < 1 || channel > kChannelCount || dispenser < 1 ||
            dispenser > kDispenserCount) {
            return 0.0L;
        }
        return PresetAmounts[channel - 1][dispenser - 1];
    }

private:
    // Made by GetVM30 in the module, and by LocalDriver in the module's own
    // tests, fuzzers and benchmarks (driver/LocalDriver.h, not installed).
    friend TVM30* ::GetVM30(std::uint8_t config, std::uint32_t appHandle,
                            vm30::PortDispatcher* port);
    friend class internal::LocalDriver;
    TVM30(std::uint8_t config, std::uint32_t appHandle, PortDispatcher* port);

    // The frame exchange every dispenser command goes through. Returns 0 or
    // the dispatcher's failure code; never raises for a failed transfer. A
    // body longer than 253 bytes raises Exception before anything is sent.
    std::int32_t Exchange(std::uint8_t channel, std::uint8_t* body, std::uint8_t requestLength,
                          std::uint8_t replyLength);

    static bool ReplyValidatorThunk(void* object, std::uint8_t channel,
                                    const std::uint8_t* received, std::uint32_t,
                                    const std::uint8_t& receivedCount, std::uint32_t);
    static std::int32_t ApplyLineSettingsThunk(void* object, std::uint8_t channel);

    bool ValidateReply(std::uint8_t channel, const std::uint8_t* received,
                       std::uint8_t receivedCount) const;
    std::int32_t ApplyLineSettings(std::uint8_t channel) const;

    // Argument checks shared by the commands; each raises Exception.
    static void CheckDispenser(std::int32_t dispenser);
    static void CheckChannel(std::int32_t channel);
    static void CheckNozzle(std::int32_t nozzle);
    static void CheckPriceLevel(std::int32_t level);

    [[nodiscard]] bool LinkIsUp(std::int32_t channel) const noexcept;
    long double& PresetAmountOf(std::int32_t channel, std::int32_t dispenser) noexcept;

    std::uint16_t PriceScale = 0;
    std::int32_t AmountScale = 0;
    PortDispatcher* Port = nullptr;
    std::uint8_t LinkStates[kChannelCount]{};
    bool SendPriceMode = false;
    long double PresetAmounts[kChannelCount][kDispenserCount]{};
};

}  // namespace vm30
