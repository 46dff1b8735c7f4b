// The operation table is a binary contract: the host calls position N as
// virtual slot N of the object. Shown twice: by the slot that each member
// pointer names, and by calling raw slots the way a host does.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "driver/LocalDriver.h"
#include "driver/VM30.h"
#include "support/ScriptedDispatcher.h"

namespace vm30 {
namespace {

using test::ScriptedDispatcher;

static_assert(sizeof(DispenserState) == 16);
static_assert(std::is_standard_layout_v<DispenserState>);
static_assert(offsetof(DispenserState, StatusByte) == 0);
static_assert(offsetof(DispenserState, PumpState) == 14);
static_assert(std::has_virtual_destructor_v<TVM30>);
static_assert(std::is_polymorphic_v<TVM30>);

#if defined(__GNUC__) || defined(__clang__)
// Itanium C++ ABI: a pointer to a virtual member function holds 1 plus the
// byte offset of its slot from the object's vtable address point.
template <typename MemberFunction>
std::ptrdiff_t SlotOf(MemberFunction function) {
    struct Representation {
        std::uintptr_t ptr;
        std::ptrdiff_t adjustment;
    };
    static_assert(sizeof(MemberFunction) == sizeof(Representation));
    Representation r{};
    std::memcpy(&r, &function, sizeof r);
    EXPECT_EQ(r.adjustment, 0);
    EXPECT_EQ(r.ptr % sizeof(void*), 1U) << "not a virtual function";
    return static_cast<std::ptrdiff_t>((r.ptr - 1) / sizeof(void*));
}

TEST(VtableLayout, PositionNIsSlotNForAll23Operations) {
    EXPECT_EQ(SlotOf(&TVM30::AbstractEntry), 0);
    EXPECT_EQ(SlotOf(&TVM30::GetDriverInfo), 1);
    EXPECT_EQ(SlotOf(&TVM30::SetLinkStateOf), 2);
    EXPECT_EQ(SlotOf(&TVM30::GetLinkStateOf), 3);
    EXPECT_EQ(SlotOf(&TVM30::StopDispenser), 4);
    EXPECT_EQ(SlotOf(&TVM30::IdleCall), 5);
    EXPECT_EQ(SlotOf(&TVM30::ReadDeliveryPair), 6);
    EXPECT_EQ(SlotOf(&TVM30::ReadTotals), 7);
    EXPECT_EQ(SlotOf(&TVM30::SetTotal), 8);
    EXPECT_EQ(SlotOf(&TVM30::ReadDelivery), 9);
    EXPECT_EQ(SlotOf(&TVM30::GetStateCode), 10);
    EXPECT_EQ(SlotOf(&TVM30::SetPrice), 11);
    EXPECT_EQ(SlotOf(&TVM30::SelectPriceLevel), 12);
    EXPECT_EQ(SlotOf(&TVM30::PresetVolume), 13);
    EXPECT_EQ(SlotOf(&TVM30::PresetAmount), 14);
    EXPECT_EQ(SlotOf(&TVM30::StartDispenser), 15);
    EXPECT_EQ(SlotOf(&TVM30::OpenChannel), 16);
    EXPECT_EQ(SlotOf(&TVM30::ZeroResultCall), 17);
    EXPECT_EQ(SlotOf(&TVM30::IgnoredCall), 18);
    EXPECT_EQ(SlotOf(&TVM30::StartDispenserEx), 19);
    EXPECT_EQ(SlotOf(&TVM30::GetOption), 20);
    EXPECT_EQ(SlotOf(&TVM30::GetState), 21);
    EXPECT_EQ(SlotOf(&TVM30::StopDispenserEx), 22);
}

// The dispatcher's table is fixed by position in the same way.
TEST(VtableLayout, DispatcherOperationsStandAtTheirPositions) {
    EXPECT_EQ(SlotOf(&PortDispatcher::Transfer), 0);
    EXPECT_EQ(SlotOf(&PortDispatcher::GetLastFailure), 1);
    EXPECT_EQ(SlotOf(&PortDispatcher::SetReplyStatus), 2);
    EXPECT_EQ(SlotOf(&PortDispatcher::Reserved3), 3);
    EXPECT_EQ(SlotOf(&PortDispatcher::GetLinkState), 4);
    EXPECT_EQ(SlotOf(&PortDispatcher::Reserved16), 16);
    EXPECT_EQ(SlotOf(&PortDispatcher::Configure), 17);
    EXPECT_EQ(SlotOf(&PortDispatcher::Reserved18), 18);
    EXPECT_EQ(SlotOf(&PortDispatcher::SetValidator), 19);
    EXPECT_EQ(SlotOf(&PortDispatcher::Reserved20), 20);
    EXPECT_EQ(SlotOf(&PortDispatcher::SetSettingsHandler), 21);
}
#endif

// Calls slot N of the object's table as a plain function taking the object
// first, as a host binding the table by position does.
template <typename Result, typename... Args>
Result CallSlot(TVM30& object, std::size_t slot, Args... args) {
    void* const* table = nullptr;
    std::memcpy(&table, static_cast<const void*>(&object), sizeof table);
#if defined(_WIN32) && defined(__i386__)
    // 32-bit Windows member functions take the object in ECX and clear their
    // own stack arguments (thiscall). For a plain function pointer the same
    // call is fastcall with an unused second register argument (EDX).
    using Function = Result(__attribute__((fastcall))*)(TVM30*, int, Args...);
    Function function = nullptr;
    std::memcpy(&function, &table[slot], sizeof function);
    return function(&object, 0, args...);
#else
    using Function = Result (*)(TVM30*, Args...);
    Function function = nullptr;
    std::memcpy(&function, &table[slot], sizeof function);
    return function(&object, args...);
#endif
}

class RawSlots : public ::testing::Test {
protected:
    ScriptedDispatcher port;
    internal::LocalDriver driver{0x00, 0, &port};

    // The command code of the only or the first frame sent since the last call.
    std::uint8_t SentCommand() {
        const auto frames = port.SentFrames();
        port.calls.clear();
        return frames.empty() ? 0 : frames.front()[2];
    }
};

TEST_F(RawSlots, OperationsWithoutDispenser) {
    EXPECT_THROW((CallSlot<void>(driver, 0)), EAbstractError);
    EXPECT_EQ((CallSlot<const char*>(driver, 1)), driver.GetDriverInfo());
    CallSlot<void, std::uint8_t, std::uint8_t>(driver, 2, 5, 0x42);
    EXPECT_EQ(driver.GetLinkStateOf(5), 0x42);
    EXPECT_EQ((CallSlot<std::uint8_t, std::uint8_t>(driver, 3, 5)), 0x42);
    CallSlot<void>(driver, 5);
    port.configureResult = 31;
    EXPECT_EQ((CallSlot<std::int32_t, std::int32_t>(driver, 16, 3)), 31);
    EXPECT_EQ(port.Ops(),
              (std::vector<test::Op>{test::Op::SetSettingsHandler, test::Op::Configure}));
    port.calls.clear();
    EXPECT_EQ(
        (CallSlot<std::int32_t, std::int32_t, std::int32_t, std::int32_t>(driver, 17, 4, 5, 6)), 0);
    CallSlot<void, std::int32_t, std::int32_t, std::int32_t, std::int32_t>(driver, 18, 1, 2, 3, 4);
    std::int32_t value = -1;
    EXPECT_TRUE((CallSlot<bool, std::int32_t, std::int32_t*>(driver, 20, 9, &value)));
    EXPECT_EQ(value, 9999);
    EXPECT_TRUE(port.calls.empty());
}

TEST_F(RawSlots, DispenserCommands) {
    using I = std::int32_t;
    double a = 0;
    double b = 0;
    CallSlot<void, I, I, I>(driver, 4, 2, 7, 0);
    EXPECT_EQ(SentCommand(), 0x03);
    CallSlot<void, I, I, double*, double*>(driver, 6, 2, 7, &a, &b);
    EXPECT_EQ(SentCommand(), 0x01);
    CallSlot<void, I, I, I, double*, double*, I, I>(driver, 7, 2, 7, 1, &a, &b, 0, 0);
    EXPECT_EQ(SentCommand(), 0x0D);
    const double total = 5.0;
    CallSlot<void, I, I, I, const double*, I, I, I>(driver, 8, 2, 7, 1, &total, 0, 0, 0);
    EXPECT_EQ(SentCommand(), 0x50);
    EXPECT_EQ((CallSlot<double, I, I, double*>(driver, 9, 2, 7, &a)), 0.0);
    EXPECT_EQ(SentCommand(), 0x01);
    EXPECT_EQ((CallSlot<std::uint8_t, std::uint8_t, std::uint8_t>(driver, 10, 2, 7)), 0);
    EXPECT_EQ(SentCommand(), 0x0F);
    CallSlot<void, I, I, I, I, I, double>(driver, 11, 2, 7, 1, 0, 0, 1.5);
    EXPECT_EQ(SentCommand(), 0x1B);
    EXPECT_EQ((CallSlot<I, I, I, I>(driver, 12, 2, 7, 1)), 0);
    EXPECT_EQ(SentCommand(), 0x25);
    CallSlot<void, I, I, I, I, double>(driver, 13, 2, 7, 0, 0, 10.0);
    EXPECT_EQ(SentCommand(), 0x06);
    CallSlot<void, I, I, I, I, double>(driver, 14, 2, 7, 0, 0, 10.0);
    EXPECT_EQ(SentCommand(), 0x05);
    EXPECT_EQ(driver.GetPresetAmount(2, 7), 10.0L);
    EXPECT_EQ((CallSlot<I, I, I, I>(driver, 15, 2, 7, 0)), 0);
    EXPECT_EQ(SentCommand(), 0x02);
    EXPECT_EQ((CallSlot<I, I, I, I, I>(driver, 19, 2, 7, 0, 0)), 0);
    EXPECT_EQ(SentCommand(), 0x02);
    DispenserState state{};
    CallSlot<void, std::uint8_t, std::uint8_t, I, DispenserState*>(driver, 21, 2, 7, 0, &state);
    EXPECT_EQ(SentCommand(), 0x0F);
    CallSlot<void, I, I, I, std::uint8_t>(driver, 22, 2, 7, 0, 0xFF);
    EXPECT_EQ(SentCommand(), 0x03);
}

}  // namespace
}  // namespace vm30
