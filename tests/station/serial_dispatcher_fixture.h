// What the serial dispatcher's line tests share: a state request and its
// reply, short timeouts, and a dispatcher with one line to a scripted
// responder on channel 1, configured as the driver does it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "dispatcher/SerialDispatcher.h"
#include "driver/LocalDriver.h"
#include "driver/VM30.h"
#include "support/Frames.h"
#include "support/PtyResponder.h"

namespace vm30::station {

using Bytes = test::Bytes;
using test::PtyResponder;

// A state request to address 7 and the reply it expects.
inline constexpr std::uint8_t kStateCommand = 0x0F;
inline const Bytes kBody = {0x07, kStateCommand, 0x00};
inline const std::uint8_t kReplyLength = frame::lengths::kStateReply;

// A state reply from the given address with the given data.
inline Bytes StateReply(const Bytes& data, std::uint8_t address = 0x07) {
    return test::ReplyFrame(address, kStateCommand, data);
}
inline const Bytes kReply = StateReply({0x01, 0x02, 0x03});

// Short timeouts keep the failing cases quick; the stop-at-length cases use
// long ones so that waiting for silence would show.
inline constexpr LineOptions kQuick{std::chrono::milliseconds{120}, std::chrono::milliseconds{80},
                                    std::chrono::milliseconds{500}, 0};

// A dispatcher with one line on channel 1, configured as the driver does it,
// and a driver object whose exchanges go through it.
class DispatcherWithOneLine : public ::testing::Test {
protected:
    void SetUp() override {
        dispatcher.SetOptions(kQuick);
        ASSERT_EQ(dispatcher.AssignLine(1, far.Path()), 0);
        ASSERT_EQ(driver.OpenChannel(1), 0);
        ASSERT_EQ(dispatcher.GetLinkState(1), 1);
    }

    // One exchange through the driver; body receives the reply in place.
    std::int32_t Exchange(std::array<std::uint8_t, 32>& body,
                          std::uint8_t replyLength = kReplyLength, const Bytes& request = kBody) {
        std::copy(request.begin(), request.end(), body.begin());
        return driver.Exchange(1, body.data(), static_cast<std::uint8_t>(request.size()),
                               replyLength);
    }

    PtyResponder far;
    SerialDispatcher dispatcher;
    internal::LocalDriver driver{0, 0, &dispatcher};
};

}  // namespace vm30::station
