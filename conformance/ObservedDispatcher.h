// A PortDispatcher that stands between the driver and the host's dispatcher
// and passes every call on unchanged, recording what happened in each
// exchange: what Transfer returned or raised, whether and how the validator
// was called, which verdict it reported, which link states the dispatcher
// reported and what reply the driver was handed. The conformance cases
// judge the dispatcher from these records.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "link/PortDispatcher.h"

namespace vm30::conformance {

struct ExchangeRecord {
    std::uint8_t command = 0;  // command code of the request sent
    std::uint8_t replyLength = 0;
    bool transferRaised = false;
    std::int32_t transferResult = 0;
    std::optional<std::int32_t> lastFailure;  // what GetLastFailure answered, if asked
    int validatorCalls = 0;
    bool validatorAccepted = false;               // result of the last validator call
    std::optional<std::uint8_t> verdict;          // last verdict reported through SetReplyStatus
    std::optional<std::uint8_t> judgedLinkState;  // GetLinkState as the validator saw it
    std::optional<std::uint8_t> linkStateAfter;   // GetLinkState after Transfer
    std::array<std::uint8_t, 256> reply{};        // the reply buffer after Transfer returned
};

class ObservedDispatcher final : public PortDispatcher {
public:
    explicit ObservedDispatcher(PortDispatcher& inner) : inner_(inner) {}

    // Starts a new operation: forgets the records of the last one.
    void Clear();
    [[nodiscard]] std::vector<ExchangeRecord> Records() const;

    std::int32_t Transfer(std::uint8_t channel, const std::uint8_t* frame, std::uint8_t frameLength,
                          std::uint8_t* reply, std::uint8_t replyLength) override;
    std::int32_t GetLastFailure(std::uint8_t channel) override;
    void SetReplyStatus(std::uint8_t channel, std::uint8_t verdict) override;
    std::uint8_t GetLinkState(std::uint8_t channel) override;
    std::int32_t Configure(std::uint8_t channel, std::int32_t mode, std::int32_t speed) override;
    void SetValidator(std::uint8_t channel, ReplyValidator validator) override;
    void SetSettingsHandler(std::uint8_t channel, LineSettingsHandler handler) override;

private:
    static bool ValidatorThunk(void* object, std::uint8_t channel, const std::uint8_t* received,
                               std::uint32_t reserved1, const std::uint8_t& receivedCount,
                               std::uint32_t reserved2);
    bool Judge(std::uint8_t channel, const std::uint8_t* received, std::uint32_t reserved1,
               const std::uint8_t& receivedCount, std::uint32_t reserved2);
    ExchangeRecord& Current();  // under mutex_

    PortDispatcher& inner_;
    mutable std::mutex mutex_;
    ReplyValidator driverValidator_;
    // The validator may run on a thread of the dispatcher's own while
    // Transfer waits; it marks its GetLinkState calls through this flag.
    bool judging_ = false;
    bool inTransfer_ = false;
    std::vector<ExchangeRecord> records_;
};

}  // namespace vm30::conformance
