// A C++17 host that calls every member the installed headers show it,
// against the installed module: whatever a host can see must compile, link
// and do what the headers say. The dispatcher is the host's own and answers
// every request with a well-formed reply.
#include <dlfcn.h>
#include <vm30/driver/VM30.h>
#include <vm30/link/PortDispatcher.h>
#include <vm30/runtime/Exception.h>
#include <vm30/runtime/Win1251ToUtf8.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

// Loads the module with dlopen, obtains one driver from GetVM30 and runs it against a dispatcher
// that fabricates a reply to each request. The driver and the port refer to each other: the driver
// hands its validator and settings handler to the port, and the port runs that validator on the
// replies it builds. The checks record failures instead of stopping, and main turns their count
// into the exit status. Access limits are settled earlier, by static assertions at compile time.
// The driver must be deleted before the module is closed, because its code lives there.
static_assert(__cplusplus == 201703L, "this host is built as C++17");

// What the module does not export is out of the host's reach: objects come
// from GetVM30 only, and the frame exchange is the driver's own.
static_assert(
    !std::is_constructible_v<vm30::TVM30, std::uint8_t, std::uint32_t, vm30::PortDispatcher*>);
// Detection by substitution: this fallback answers false, and the specialisation below replaces it
// only when the Exchange call compiles for T.
template <typename T, typename = void>
struct CanExchange : std::false_type {};
// Access checks are part of substitution, so an Exchange that exists but is not public also leaves
// the answer false instead of breaking the build.
template <typename T>
struct CanExchange<
    T, std::void_t<decltype(std::declval<T&>().Exchange(
           std::uint8_t{}, std::declval<std::uint8_t*>(), std::uint8_t{}, std::uint8_t{}))>>
    : std::true_type {};
static_assert(!CanExchange<vm30::TVM30>::value);

namespace {

// Becomes the exit status in main, so one failed check is enough to fail the program.
int failures = 0;

// Neither throws nor exits, so the checks after a failure still run, and a call made inside a try
// block cannot be mistaken for the error expected there.
void Expect(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "every_member: %s\n", what);
        ++failures;
    }
}

// Answers each request with a reply of the asked length: the address, the
// command with bit 7 set, zero data and the checksum, judged by the driver.
class AnsweringPort final : public vm30::PortDispatcher {
public:
    std::int32_t Transfer(std::uint8_t channel, const std::uint8_t* frame, std::uint8_t,
                          std::uint8_t* reply, std::uint8_t replyLength) override {
        // Five bytes are the smallest reply: start byte, address, command, data length and
        // checksum, with no data.
        if (replyLength < 5) {
            return 1;
        }
        std::memset(reply, 0, replyLength);
        reply[0] = 0xAA;
        reply[1] = frame[1];
        reply[2] = static_cast<std::uint8_t>(frame[2] | 0x80U);
        reply[3] = static_cast<std::uint8_t>(replyLength - 5);
        std::uint8_t sum = 0;
        for (int i = 1; i < replyLength - 1; ++i) {
            sum = static_cast<std::uint8_t>(sum + reply[i]);
        }
        // Makes the bytes after the start byte add up to 0 modulo 256. For address 7, command 0x01
        // and a 5-byte reply, the sum is 0x07 + 0x81 + 0x00 = 0x88 and the checksum is 0x78. A sum
        // of 0 gives 0x100, which the cast turns into 0.
        reply[replyLength - 1] = static_cast<std::uint8_t>(0x100U - sum);
        const std::uint8_t count = replyLength;
        ++transfers;
        return validator(channel, reply, replyLength, count, 0) ? 0 : 2;
    }
    std::int32_t GetLastFailure(std::uint8_t) override { return 1; }
    void SetReplyStatus(std::uint8_t, std::uint8_t verdict) override { lastVerdict = verdict; }
    std::uint8_t GetLinkState(std::uint8_t) override { return 1; }
    std::int32_t Configure(std::uint8_t, std::int32_t mode, std::int32_t speed) override {
        // Answers 42 for the expected pair alone, so getting 42 back from OpenChannel shows that
        // mode and speed both arrived intact.
        return mode == 11 && speed == 4800 ? 42 : -1;
    }
    void SetValidator(std::uint8_t, vm30::ReplyValidator v) override { validator = v; }
    void SetSettingsHandler(std::uint8_t, vm30::LineSettingsHandler h) override { handler = h; }

    vm30::ReplyValidator validator;
    vm30::LineSettingsHandler handler;
    // Starts at -1, which no uint8_t verdict can equal, so 0 later means that a verdict was really
    // delivered.
    int lastVerdict = -1;
    int transfers = 0;
};

void CallTheOperations(vm30::TVM30& d, AnsweringPort& port) {
    // In C++17 a u8 literal is plain char.
    Expect(vm30::Win1251ToUtf8(d.GetDriverInfo()) == u8"v2.0#Протокол колонки LORK",
           "GetDriverInfo");
    // Channel 5 gets an unusual value while channel 4 must keep 1, which shows that the states are
    // held per channel. Channel 5 is then put back to 1.
    d.SetLinkStateOf(5, 7);
    Expect(d.GetLinkStateOf(5) == 7 && d.GetLinkStateOf(4) == 1, "SetLinkStateOf/GetLinkStateOf");
    d.SetLinkStateOf(5, 1);
    Expect(d.OpenChannel(2) == 42 && static_cast<bool>(port.handler), "OpenChannel");
    // Calling the stored handler must lead back to Configure, hence 42 again, and its object must
    // be this very driver.
    Expect(port.handler(2) == 42 && port.handler.Object() == &d, "LineSettingsHandler");
    d.StopDispenser(2, 7, 0);
    d.IdleCall();
    // The replies carry zero data, so starting from -1 tells a decoded zero from a variable that
    // was left untouched.
    double volume = -1;
    double money = -1;
    d.ReadDeliveryPair(2, 7, volume, money);
    Expect(volume == 0 && money == 0, "ReadDeliveryPair");
    d.ReadTotals(2, 7, 1, volume, money, 0, 0);
    const double total = 12.5;
    d.SetTotal(2, 7, 1, total, 0, 0, 0);
    Expect(d.ReadDelivery(2, 7, money) == 0, "ReadDelivery");
    Expect(d.GetStateCode(2, 7) == 0, "GetStateCode");
    d.SetPrice(2, 7, 1, 0, 0, 9.99);
    Expect(d.SelectPriceLevel(2, 7, 1) == 0, "SelectPriceLevel returns 0");
    d.PresetVolume(2, 7, 0, 0, 10.0);
    d.PresetAmount(2, 7, 0, 0, 500.0);
    // Channel 21 lies just past the 20 channels: the getter answers 0 there and does not raise.
    Expect(d.GetPresetAmount(2, 7) == 500.0L && d.GetPresetAmount(21, 7) == 0.0L,
           "GetPresetAmount");
    Expect(d.StartDispenser(2, 7, 0) == 0 && d.StartDispenserEx(2, 7, 0, 0) == 0, "starts");
    Expect(d.ZeroResultCall(1, 2, 3) == 0, "ZeroResultCall");
    d.IgnoredCall(1, 2, 3, 4);
    std::int32_t value = -5;
    Expect(d.GetOption(9, value) && value == 9999, "GetOption 9");
    value = -5;
    // An option that is refused must leave the caller's variable as it was, here -5.
    Expect(!d.GetOption(11, value) && value == -5, "GetOption 11");
    vm30::DispenserState state{};
    // Set to a nonzero value first, so the 0 checked below must have been written by GetState.
    state.PumpState = 9;
    d.GetState(2, 7, 0, state);
    Expect(state.PumpState == 0 && state.StatusByte == 0, "GetState");
    d.StopDispenserEx(2, 7, 0, 1);
    // The count covers the whole function: adding or removing a call that exchanges frames changes
    // the 16.
    Expect(port.lastVerdict == 0 && port.transfers == 16 && port.validator.Object() == &d,
           "every exchange judged and accepted");
}

void CatchTheErrors(vm30::TVM30& d) {
    try {
        d.AbstractEntry();
        Expect(false, "AbstractEntry raised nothing");
    } catch (const vm30::EAbstractError& e) {
        Expect(!e.Message().empty() && e.Message() == e.what(), "EAbstractError message");
    }
    try {
        // One past kDispenserCount, which is 32.
        d.StartDispenser(2, 33, 0);
        Expect(false, "dispenser 33 accepted");
    } catch (const vm30::ESerialIO&) {
        Expect(false, "dispenser 33 raised ESerialIO");
    } catch (const vm30::Exception& e) {
        // The message arrives in Windows-1251, so it is converted before the comparison; find
        // returning 0 means that it starts with these words.
        Expect(vm30::Win1251ToUtf8(e.what()).find(u8"Номер колонки") == 0, "dispenser 33 message");
    }
    // A host's dispatcher may throw the module's error classes itself.
    const vm30::ESerialIO io("line");
    const vm30::EConvertError convert("field");
    Expect(io.Message() == "line" && std::string(convert.what()) == "field", "error classes");
}

}  // namespace

int main() {
    void* module = dlopen(VM30_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "every_member: %s\n", dlerror());
        return 1;
    }
    // The pointer type comes from the header's declaration. decltype does not evaluate its
    // operand, so the host needs no GetVM30 symbol at link time.
    auto* getVM30 = reinterpret_cast<decltype(&GetVM30)>(dlsym(module, "GetVM30"));
    if (getVM30 == nullptr) {
        std::fprintf(stderr, "every_member: no GetVM30\n");
        return 1;
    }
    static_assert(vm30::kChannelCount == 20 && vm30::kDispenserCount == 32 &&
                  vm30::kNozzleCount == 6);
    // Declared before the driver is created and still alive when it is deleted, since the driver
    // calls into it.
    AnsweringPort port;
    vm30::TVM30* driver = getVM30(0xCE, 0, &port);
    Expect(driver->GetPriceScale() == 100 && driver->GetAmountScale() == 1000 &&
               driver->GetSendPriceMode(),
           "scales of configuration 0xCE");
    CallTheOperations(*driver, port);
    CatchTheErrors(*driver);
    delete driver;
    dlclose(module);
    if (failures == 0) {
        std::printf("every_member: every public member called\n");
    }
    return failures == 0 ? 0 : 1;
}
