// The whole driver under a dispatcher whose every answer comes from the
// input: result codes, reply bytes, received counts, link states, failure
// codes and raised errors of both kinds (the driver's Exception and an
// object of the host's own). The input also picks the operations and their
// arguments, out-of-range and non-finite ones included.
//
// After every operation the target checks:
//  - nothing escapes but the Exception family and the dispatcher's own
//    raised objects;
//  - an operation rejected by an argument check (or by a field conversion)
//    sent nothing, except the price-mode command that SetPrice sends ahead
//    of its checks when the configuration asks for it; each argument
//    message names a condition that really holds, and an operation that
//    returns had arguments that pass its checks;
//  - every frame sent is well formed and carries one of the operation's
//    command codes; every dispatcher call concerns the operation's channel;
//  - only the operation's own channel's link state changes, and to the
//    dispatcher's last report; only its own money preset changes; a second
//    driver object on the same dispatcher is left exactly as it was, and
//    the callbacks registered are bound to the object called;
//  - readouts are zero when the link state says so, and finite;
//  - an operation that raised nothing and met no raised error used no heap.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "driver/LocalDriver.h"
#include "driver/Messages.h"
#include "driver/VM30.h"
#include "link/FrameLayout.h"
#include "runtime/ExtendedPrecision.h"
#include "support/AllocationCounter.h"

namespace {

using vm30::DispenserState;
using vm30::Extended;
using vm30::LineSettingsHandler;
using vm30::PortDispatcher;
using vm30::ReplyValidator;
using vm30::TVM30;

// A raised object of the host's own that has nothing to do with Exception.
struct ForeignError {
    int code;
};

// RunOne tells the dispatcher's Exception from the driver's own by this text. FindArgumentMessage
// is tried first, so the text must differ from every entry in kArgumentMessages, or a raised
// failure would be taken for a rejected argument.
constexpr const char* kDispatcherMessage = "fuzz dispatcher failure";

// Aborting makes libFuzzer stop and keep the input that led here. It also ends the process from
// inside a dispatcher callback, where a thrown error could be caught by the driver.
[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "driver invariant broken: %s\n", what);
    std::abort();
}

void Require(bool condition, const char* what) {
    if (!condition) {
        Fail(what);
    }
}

// What the dispatcher saw during one operation. Fixed storage only.
struct Record {
    // Counted by Note, so it covers every dispatcher method, transfers included. Calls the
    // dispatcher makes into the driver's callbacks are not counted.
    int calls = 0;
    int transfers = 0;
    int setValidators = 0;
    int configures = 0;
    int settingsHandlers = 0;
    // Command codes in the order sent. Only the first eight are kept; later frames still go
    // through CheckFrame but leave no code here.
    std::uint8_t codes[8] = {};
    int codeCount = 0;
    // Set for both kinds of raised object, while raisedForeign is set for ForeignError alone.
    bool raised = false;
    bool raisedForeign = false;
    bool linkReported = false;  // a GetLinkState outside a transfer answered
    // Means something only while linkReported is true; zero is also a state the dispatcher can
    // report.
    std::uint8_t lastLinkState = 0;
    bool wrongChannel = false;
    bool wrongObject = false;  // a callback bound to another driver object
};

// Answers the driver from the same input stream that RunOne draws its arguments from, and notes
// what it was asked. Malformed frames and bad callback arguments abort on the spot; wrong channels
// and wrong objects are only recorded, for RunOne to judge once the operation is over.
class FuzzDispatcher final : public PortDispatcher {
public:
    explicit FuzzDispatcher(FuzzedDataProvider& input) : in_(input) {}

    // Must run before each operation, or the record would still hold the previous one's calls. The
    // registered validator and settings handler are kept, so a callback from an earlier operation
    // can still be invoked in a later one.
    void Begin(std::uint8_t channel, const TVM30* driver) {
        record_ = Record{};
        channel_ = channel;
        driver_ = driver;
    }
    // Returns a reference to the live record: calls made after the operation would still show in
    // it, and the next Begin wipes it.
    [[nodiscard]] const Record& Seen() const { return record_; }

    std::int32_t Transfer(std::uint8_t channel, const std::uint8_t* frame, std::uint8_t frameLength,
                          std::uint8_t* reply, std::uint8_t replyLength) override {
        Note(channel);
        ++record_.transfers;
        CheckFrame(frame, frameLength, replyLength);
        Require(static_cast<bool>(validator_), "transfer without a registered validator");

        // One byte steers the transfer: bits 0 and 1 pick the kind of reply, bit 2 has it judged,
        // bit 3 asks for the line settings, bit 7 draws an arbitrary result code. For example 0x85
        // gives a raw partial reply, judged, with an arbitrary result. Exhausted input gives 0: a
        // well-formed reply, not judged, result 0.
        const auto control = in_.ConsumeIntegral<std::uint8_t>();
        // Set up ahead of the first possible raise, so the flag is cleared on every way out. A
        // flag left standing would keep later GetLinkState answers out of linkReported, and RunOne
        // would then see link states change without a report.
        const InTransfer during(inTransfer_);
        MaybeRaise();
        // The count written, not the reply length, limits what Judge may show the validator.
        const std::uint8_t written = WriteReply(control & 0x03U, reply, replyLength);
        if ((control & 0x04U) != 0) {
            Judge(channel, reply, written);
        }
        if ((control & 0x08U) != 0 && settingsHandler_) {
            // The dispatcher may ask for the line settings at any time.
            static_cast<void>(settingsHandler_(channel));
        }
        // A second chance to raise, now that the reply buffer has been filled and perhaps judged.
        // The first one, above, strikes while the buffer is still untouched.
        MaybeRaise();
        return (control & 0x80U) != 0 ? in_.ConsumeIntegral<std::int32_t>() : 0;
    }

    std::int32_t GetLastFailure(std::uint8_t channel) override {
        Note(channel);
        MaybeRaise();
        return in_.ConsumeIntegral<std::int32_t>();
    }

    void SetReplyStatus(std::uint8_t channel, std::uint8_t verdict) override {
        Note(channel);
        Require(verdict == 0x00 || verdict == 0xDE || verdict == 0xDF || verdict == 0xF6,
                "unknown verdict code");
        // Counted and stored before a possible raise. Judge reads both fields after the validator
        // returns.
        ++verdicts_;
        verdict_ = verdict;
        MaybeRaise();
    }

    std::uint8_t GetLinkState(std::uint8_t channel) override {
        Note(channel);
        // Raising comes before the state is drawn, so a call that raises leaves no report behind
        // and the driver's stored link state is expected to stay as it was.
        MaybeRaise();
        // Stored XOR 1, so that an exhausted input answers 1 (line up).
        const auto state = static_cast<std::uint8_t>(in_.ConsumeIntegral<std::uint8_t>() ^ 1U);
        // Answers given inside a transfer are not recorded, so RunOne does not expect the driver
        // to have stored them.
        if (!inTransfer_) {
            record_.linkReported = true;
            record_.lastLinkState = state;
        }
        return state;
    }

    std::int32_t Configure(std::uint8_t channel, std::int32_t mode, std::int32_t speed) override {
        Note(channel);
        ++record_.configures;
        Require(mode == 11 && speed == 4800, "line set to other than mode 11 at 4800 bit/s");
        MaybeRaise();
        return in_.ConsumeIntegral<std::int32_t>();
    }

    void SetValidator(std::uint8_t channel, ReplyValidator validator) override {
        Note(channel);
        ++record_.setValidators;
        Require(static_cast<bool>(validator), "empty validator registered");
        // The validator must be bound to the object RunOne is calling, not to the other driver
        // that shares this dispatcher.
        if (validator.Object() != driver_) {
            record_.wrongObject = true;
        }
        // Raised before the assignment, so a registration that fails leaves the previous validator
        // in force.
        MaybeRaise();
        validator_ = validator;
    }

    void SetSettingsHandler(std::uint8_t channel, LineSettingsHandler handler) override {
        Note(channel);
        ++record_.settingsHandlers;
        Require(static_cast<bool>(handler), "empty settings handler registered");
        if (handler.Object() != driver_) {
            record_.wrongObject = true;
        }
        // As with the validator, a raise here keeps the earlier handler.
        MaybeRaise();
        settingsHandler_ = handler;
    }

private:
    // Marks the calls made while a transfer is under way, however it ends.
    class InTransfer {
    public:
        explicit InTransfer(bool& flag) : flag_(flag) { flag_ = true; }
        ~InTransfer() { flag_ = false; }
        InTransfer(const InTransfer&) = delete;
        InTransfer& operator=(const InTransfer&) = delete;
        InTransfer(InTransfer&&) = delete;
        InTransfer& operator=(InTransfer&&) = delete;

    private:
        bool& flag_;
    };

    // Every dispatcher method calls this first, before it can raise, so calls that end in an error
    // are counted too.
    void Note(std::uint8_t channel) {
        ++record_.calls;
        if (channel != channel_) {
            record_.wrongChannel = true;
        }
    }

    // One input byte decides: mostly nothing, sometimes the driver's
    // Exception, sometimes a foreign object.
    void MaybeRaise() {
        const auto pick = in_.ConsumeIntegral<std::uint8_t>();
        // Of the 256 values, 0xF8 to 0xFF raise a ForeignError, 0xF0 to 0xF7 raise the Exception,
        // and the other 240 raise nothing. Exhausted input gives 0, so no error is raised once the
        // bytes run out.
        if (pick >= 0xF8) {
            // The flags are set before the throw because nothing after it runs; RunOne needs them
            // to accept an escaping object.
            record_.raised = true;
            record_.raisedForeign = true;
            throw ForeignError{pick};
        }
        if (pick >= 0xF0) {
            record_.raised = true;
            throw vm30::Exception(kDispatcherMessage);
        }
    }

    void CheckFrame(const std::uint8_t* frame, std::uint8_t frameLength, std::uint8_t replyLength) {
        // Checked first, since the lines below index the frame by this length.
        Require(frameLength >= vm30::frame::kRequestOverhead && frameLength <= 255,
                "frame length out of range");
        Require(frame[0] == vm30::frame::kStartByte, "frame does not begin with the start byte");
        // Everything after the start byte, checksum included, sums to 0.
        unsigned sum = 0;
        // For example, bytes 0x10 and 0x0F followed by checksum 0xE1 add up to 0x100, whose low
        // byte is 0. The start byte is left out of the sum.
        for (unsigned i = 1; i < frameLength; ++i) {
            sum += frame[i];
        }
        Require((sum & 0xFFU) == 0, "frame checksum does not balance");
        Require(replyLength >= vm30::frame::lengths::kPlainReply &&
                    replyLength <= vm30::frame::lengths::kTransactionReply,
                "reply length out of range");
        // kBodyCommand counts from the start of the body, so one is added for the start byte in
        // front of it.
        const std::size_t commandAt = 1 + vm30::frame::kBodyCommand;
        // The first test keeps the read inside the frame, the second keeps the write inside the
        // eight recorded codes.
        if (frameLength > commandAt && record_.codeCount < 8) {
            record_.codes[record_.codeCount++] = frame[commandAt];
        }
    }

    // Fills the caller's buffer up to the reply length, so that a buffer too
    // small for its reply is reported.
    std::uint8_t WriteReply(unsigned kind, std::uint8_t* reply, std::uint8_t replyLength) {
        // Kind 2 writes nothing, kind 1 writes a raw prefix of any length up to the full reply,
        // and kinds 0 and 3 build a whole frame. The returned count is the number of bytes that
        // Judge may pass on.
        if (kind == 2) {
            return 0;
        }
        if (kind == 1) {
            const auto count = in_.ConsumeIntegralInRange<std::uint8_t>(0, replyLength);
            // ConsumeData copies fewer bytes when the input runs out, so the prefix is cleared
            // first to keep its contents defined and the run repeatable.
            std::memset(reply, 0, count);
            static_cast<void>(in_.ConsumeData(reply, count));
            return count;
        }
        // A well-formed reply frame, its data from the input; kind 3 takes
        // the data length byte from the input too.
        namespace frame = vm30::frame;
        std::memset(reply, 0, replyLength);
        reply[frame::kReplyStart] = frame::kStartByte;
        // Fills everything between the start byte and the checksum: for a reply of 8 bytes, that
        // is 6 bytes at positions 1 to 6.
        static_cast<void>(in_.ConsumeData(reply + 1, static_cast<std::size_t>(replyLength) - 2));
        // Done after the input bytes are copied, which would otherwise overwrite the length. Kind
        // 3 skips it, so the driver meets a frame with a matching checksum whose declared data
        // length may not fit.
        if (kind != 3) {
            reply[frame::kReplyDataLength] =
                static_cast<std::uint8_t>(replyLength - frame::kReplyOverhead);
        }
        // Computed last because it covers the data length byte set just above.
        reply[replyLength - 1] = frame::Checksum(reply + 1, replyLength - 2U);
        return replyLength;
    }

    void Judge(std::uint8_t channel, const std::uint8_t* reply, std::uint8_t written) {
        // May be less than was written, so the validator also meets cut-off replies, down to an
        // empty one.
        const std::uint8_t count = in_.ConsumeIntegralInRange<std::uint8_t>(0, written);
        // Reset so that only a SetReplyStatus call made by this validator run is counted. If that
        // call raises, the error passes through here and the two checks below are skipped.
        verdicts_ = 0;
        const bool accepted = validator_(channel, reply, 0, count, 0);
        Require(verdicts_ == 1, "not exactly one verdict per judged reply");
        Require(accepted == (verdict_ == 0), "validator result disagrees with its verdict");
    }

    // Not owned. It is the provider RunOne also draws from, so arguments and answers interleave in
    // call order, and changing the order of any draw changes what a saved input means.
    FuzzedDataProvider& in_;
    Record record_;
    std::uint8_t channel_ = 0;
    const TVM30* driver_ = nullptr;
    bool inTransfer_ = false;
    // Empty until the driver registers one, then kept across operations; Transfer requires it to
    // be set.
    ReplyValidator validator_;
    LineSettingsHandler settingsHandler_;
    int verdicts_ = 0;
    std::uint8_t verdict_ = 0;
};

// --- Arguments ---------------------------------------------------------------

std::int32_t PickNumber(FuzzedDataProvider& in, std::int32_t validCount, std::int32_t firstValid) {
    // 33, 21, 7 and 2 lie just past the ranges for dispenser, channel, nozzle and price level. 256
    // and -255 matter where a channel is cut to eight bits: they become 0, which is out of range,
    // and 1, which is valid.
    constexpr std::int32_t kOdd[] = {0,    -1, 255, 256, std::numeric_limits<std::int32_t>::min(),
                                     33,   21, 7,   100, std::numeric_limits<std::int32_t>::max(),
                                     -255, 2};
    // Values below 200 give a valid argument, 200 to 239 an entry of kOdd, and the rest any 32-bit
    // number. With 20 channels from 1, a pick of 45 gives 1 + 45 % 20 = 6. Exhausted input gives
    // firstValid.
    const auto pick = in.ConsumeIntegral<std::uint8_t>();
    if (pick < 200) {
        return firstValid + pick % validCount;
    }
    if (pick < 240) {
        // The 40 picks that lead here are more than the 12 entries, so each entry can be reached;
        // a longer table must still fit that span.
        return kOdd[pick % (sizeof kOdd / sizeof kOdd[0])];
    }
    return in.ConsumeIntegral<std::int32_t>();
}

double PickReal(FuzzedDataProvider& in) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // Most limits come with a neighbour just past them, such as 950.0 and 950.01. 999.4, 99.94 and
    // 9.994 are the price limit divided by 1, 10 and 100, and 9223372036854775808.0 is 2 to the
    // 63rd, one more than a signed 64-bit integer holds.
    constexpr double kSpecial[] = {
        std::numeric_limits<double>::quiet_NaN(),
        -std::numeric_limits<double>::quiet_NaN(),
        kInf,
        -kInf,
        0.0,
        -0.0,
        std::numeric_limits<double>::denorm_min(),
        std::numeric_limits<double>::max(),
        -std::numeric_limits<double>::max(),
        950.0,
        950.01,
        8800.0,
        8800.01,
        999.4,
        99.94,
        9.994,
        -0.5,
        -0.5000001,
        -0.04,
        9999999.9,
        10000000.0,
        9223372036854775808.0,
        -9223372036854775808.0,
        1e300,
        123.45,
        12.5,
    };
    const auto pick = in.ConsumeIntegral<std::uint8_t>();
    if (pick < 96) {
        // The table has 26 entries, so a pick of 35 gives entry 9, which is 950.0. Exhausted input
        // picks entry 0, a NaN.
        return kSpecial[pick % (sizeof kSpecial / sizeof kSpecial[0])];
    }
    if (pick < 176) {
        // Money-like figures with two decimals.
        return static_cast<double>(in.ConsumeIntegralInRange<std::int32_t>(-100000, 1000000)) /
               100.0;
    }
    // Any bit pattern at all, so further NaNs, infinities and denormals turn up here. The bytes
    // are copied because reading the integer through a double pointer would break the aliasing
    // rules.
    const auto bits = in.ConsumeIntegral<std::uint64_t>();
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// --- Operations --------------------------------------------------------------

enum class Outcome : std::uint8_t {
    Returned,
    // An Exception whose text is in kArgumentMessages; DispatcherError is one that carries
    // kDispatcherMessage.
    ArgumentError,
    ConvertError,
    AbstractError,
    SerialError,
    DispatcherError,
    Foreign,
};

// RunOne draws these numbers directly from the input, 0 to 22. A new entry needs that range
// widened and a look at ArgumentsPass, CodeBelongs, Perform and Exchanges, whose defaults apply
// otherwise. Inserting one in the middle changes which operation a saved input runs.
enum Position : int {
    kAbstractEntry = 0,
    kGetDriverInfo,
    kSetLinkStateOf,
    kGetLinkStateOf,
    kStopDispenser,
    kIdleCall,
    kReadDeliveryPair,
    kReadTotals,
    kSetTotal,
    kReadDelivery,
    kGetStateCode,
    kSetPrice,
    kSelectPriceLevel,
    kPresetVolume,
    kPresetAmount,
    kStartDispenser,
    kOpenChannel,
    kZeroResultCall,
    kIgnoredCall,
    kStartDispenserEx,
    kGetOption,
    kGetState,
    kStopDispenserEx,
};

struct Args {
    std::int32_t channel;
    std::int32_t dispenser;
    std::int32_t nozzle;
    std::int32_t level;
    // Serves every parameter without a field of its own, so one value may go to several parameters
    // of a call; SetTotal gets it three times.
    std::int32_t other;
    // The price, volume, money amount or total, depending on the operation.
    double real;
};

// Which argument message may answer which condition.
struct ArgumentMessage {
    const char* text;
    // True when the fault the message names is really present. The driver is passed because the
    // price limit depends on its price scale.
    bool (*holds)(const Args&, const TVM30&);
};

// Both bounds are inclusive: OutOf(20, 1, 20) is false and OutOf(21, 1, 20) is true.
bool OutOf(std::int32_t value, std::int32_t low, std::int32_t high) {
    return value < low || value > high;
}

const ArgumentMessage kArgumentMessages[] = {
    {vm30::text::kBadDispenser,
     [](const Args& a, const TVM30&) { return OutOf(a.dispenser, 1, 32); }},
    {vm30::text::kBadChannel, [](const Args& a, const TVM30&) { return OutOf(a.channel, 1, 20); }},
    {vm30::text::kBadNozzle, [](const Args& a, const TVM30&) { return OutOf(a.nozzle, 1, 6); }},
    {vm30::text::kBadPriceLevel, [](const Args& a, const TVM30&) { return OutOf(a.level, 0, 1); }},
    {vm30::text::kVolumeTooLarge, [](const Args& a, const TVM30&) { return a.real > 950.0; }},
    {vm30::text::kAmountTooLarge, [](const Args& a, const TVM30&) { return a.real > 8800.0; }},
    {vm30::text::kPriceTooLarge,
     [](const Args& a, const TVM30& d) {
         // Written as a negated comparison so that a NaN price counts as too large. The volume and
         // amount entries use a plain greater-than, which is false for NaN, so their messages are
         // not accepted as the answer to a NaN.
         return !(static_cast<Extended>(a.real) <=
                  999.4L / static_cast<Extended>(d.GetPriceScale()));
     }},
};

// Matches by text, and returns a pointer into the static table or null for a message that is not
// in it.
const ArgumentMessage* FindArgumentMessage(const vm30::Exception& error) {
    for (const auto& message : kArgumentMessages) {
        if (error.Message() == message.text) {
            return &message;
        }
    }
    return nullptr;
}

// The arguments each position checks, as conditions that must hold when
// the operation returns.
bool ArgumentsPass(int position, const Args& a, const TVM30& d) {
    const bool dispenser = !OutOf(a.dispenser, 1, 32);
    const bool channel = !OutOf(a.channel, 1, 20);
    // GetState and GetStateCode receive the channel cut to eight bits, so it is the low byte that
    // must be valid: 257 arrives as 1 and passes, 256 arrives as 0 and does not.
    const bool channel8 = !OutOf(static_cast<std::uint8_t>(a.channel), 1, 20);
    const bool nozzle = !OutOf(a.nozzle, 1, 6);
    const bool level = !OutOf(a.level, 0, 1);
    switch (position) {
        case kStopDispenser:
        case kReadDeliveryPair:
        case kReadDelivery:
        case kStartDispenser:
        case kStartDispenserEx:
        case kStopDispenserEx:
            return dispenser && channel;
        case kReadTotals:
        case kSetTotal:
            return dispenser && channel && nozzle;
        case kGetStateCode:
        case kGetState:
            return channel8;
        case kSetPrice:
            return dispenser && channel && nozzle && level &&
                   static_cast<Extended>(a.real) <=
                       999.4L / static_cast<Extended>(d.GetPriceScale());
        case kSelectPriceLevel:
            return dispenser && channel && level;
        case kPresetVolume:
            // False for NaN, so a NaN volume must not return normally, even though it may not be
            // answered with the too-large message either. The same holds for the amount below.
            return dispenser && channel && a.real <= 950.0;
        case kPresetAmount:
            return dispenser && channel && a.real <= 8800.0;
        default:
            // The remaining operations may return whatever their arguments are.
            return true;
    }
}

// Command codes each position may send.
bool CodeBelongs(int position, std::uint8_t code) {
    constexpr std::uint8_t kCounterReads[] = {0x0D, 0x14, 0x16, 0x15, 0x3C, 0x45,
                                              0x2A, 0x2B, 0x2D, 0x2C, 0x3D, 0x46};
    constexpr std::uint8_t kPrices[] = {0x28, 0x1B, 0x1C, 0x1E, 0x1D, 0x2F, 0x41,
                                        0x1F, 0x20, 0x22, 0x21, 0x40, 0x42};
    // Searches a half-open range, last not included.
    auto in = [code](const std::uint8_t* first, const std::uint8_t* last) {
        for (const std::uint8_t* p = first; p != last; ++p) {
            if (*p == code) {
                return true;
            }
        }
        return false;
    };
    switch (position) {
        case kStartDispenser:
        case kStartDispenserEx:
            return code == 0x02;
        case kStopDispenser:
        case kStopDispenserEx:
            return code == 0x03;
        case kGetState:
        case kGetStateCode:
            return code == 0x0F;
        case kReadDelivery:
        case kReadDeliveryPair:
            return code == 0x01;
        case kReadTotals:
            // Only membership in the set is tested; the code is not matched to the nozzle asked
            // for. The same goes for the price and total codes below.
            return in(std::begin(kCounterReads), std::end(kCounterReads));
        case kSetTotal:
            return code >= 0x50 && code <= 0x55;
        case kSetPrice:
            return in(std::begin(kPrices), std::end(kPrices));
        case kSelectPriceLevel:
            return code == 0x24 || code == 0x25;
        case kPresetVolume:
            return code == 0x06;
        case kPresetAmount:
            return code == 0x05;
        default:
            // An operation not listed has no command of its own, so any code recorded for it is an
            // error.
            return false;
    }
}

// Two NaNs count as the same, since a NaN can be stored as a money preset and plain equality would
// then report a change. Zeros of either sign are equal.
bool SameReal(Extended a, Extended b) { return a == b || (std::isnan(a) && std::isnan(b)); }

struct Outputs {
    // The figures start at a value that is neither zero nor a likely readout, so a check for zero
    // shows whether the driver really cleared them.
    double first = 12345.0;
    double second = 12345.0;
    double result = 12345.0;
    std::int32_t option = 0x5A5A5A5A;
    DispenserState state{};
    const char* info = nullptr;
};

// Results are written to the caller's Outputs, so whatever the driver stored through a reference
// is still there for RunOne to inspect after an error.
void Perform(TVM30& driver, int position, const Args& a, Outputs& out) {
    switch (position) {
        case kAbstractEntry:
            driver.AbstractEntry();
            break;
        case kGetDriverInfo:
            out.info = driver.GetDriverInfo();
            break;
        case kSetLinkStateOf:
            // The cast is where the channel loses its upper bits, which RunOne mirrors in its
            // variable line.
            driver.SetLinkStateOf(static_cast<std::uint8_t>(a.channel),
                                  static_cast<std::uint8_t>(a.other));
            break;
        case kGetLinkStateOf:
            out.result = driver.GetLinkStateOf(static_cast<std::uint8_t>(a.channel));
            break;
        case kStopDispenser:
            driver.StopDispenser(a.channel, a.dispenser, a.other);
            break;
        case kIdleCall:
            driver.IdleCall();
            break;
        case kReadDeliveryPair:
            driver.ReadDeliveryPair(a.channel, a.dispenser, out.first, out.second);
            break;
        case kReadTotals:
            driver.ReadTotals(a.channel, a.dispenser, a.nozzle, out.first, out.second, a.other,
                              a.other);
            break;
        case kSetTotal:
            driver.SetTotal(a.channel, a.dispenser, a.nozzle, a.real, a.other, a.other, a.other);
            break;
        case kReadDelivery:
            // When this call raises, the assignment never happens and out.first keeps its starting
            // value; only out.second can be checked after a failure.
            out.first = driver.ReadDelivery(a.channel, a.dispenser, out.second);
            break;
        case kGetStateCode:
            out.result = driver.GetStateCode(static_cast<std::uint8_t>(a.channel),
                                             static_cast<std::uint8_t>(a.dispenser));
            break;
        case kSetPrice:
            driver.SetPrice(a.channel, a.dispenser, a.nozzle, a.level, a.other, a.real);
            break;
        case kSelectPriceLevel:
            out.result = driver.SelectPriceLevel(a.channel, a.dispenser, a.level);
            break;
        case kPresetVolume:
            driver.PresetVolume(a.channel, a.dispenser, a.other, a.other, a.real);
            break;
        case kPresetAmount:
            driver.PresetAmount(a.channel, a.dispenser, a.other, a.other, a.real);
            break;
        case kStartDispenser:
            out.result = driver.StartDispenser(a.channel, a.dispenser, a.other);
            break;
        case kOpenChannel:
            out.result = driver.OpenChannel(a.channel);
            break;
        case kZeroResultCall:
            out.result = driver.ZeroResultCall(a.channel, a.dispenser, a.other);
            break;
        case kIgnoredCall:
            driver.IgnoredCall(a.channel, a.dispenser, a.nozzle, a.other);
            break;
        case kStartDispenserEx:
            out.result = driver.StartDispenserEx(a.channel, a.dispenser, a.other, a.other);
            break;
        case kGetOption:
            out.result = driver.GetOption(a.other, out.option) ? 1 : 0;
            break;
        case kGetState:
            driver.GetState(static_cast<std::uint8_t>(a.channel),
                            static_cast<std::uint8_t>(a.dispenser), a.other, out.state);
            break;
        case kStopDispenserEx:
            driver.StopDispenserEx(a.channel, a.dispenser, a.other,
                                   static_cast<std::uint8_t>(a.nozzle));
            break;
        default:
            break;
    }
}

// False means the dispatcher must not be called at all, with OpenChannel as the one exception
// RunOne allows for. True does not require that a frame was sent.
bool Exchanges(int position) {
    switch (position) {
        case kAbstractEntry:
        case kGetDriverInfo:
        case kSetLinkStateOf:
        case kGetLinkStateOf:
        case kIdleCall:
        case kOpenChannel:
        case kZeroResultCall:
        case kIgnoredCall:
        case kGetOption:
            return false;
        default:
            return true;
    }
}

struct Snapshot {
    // Indexed from 0, while the driver numbers channels and dispensers from 1.
    std::uint8_t links[vm30::kChannelCount];
    Extended presets[vm30::kChannelCount][vm30::kDispenserCount];
};

void Take(TVM30& driver, Snapshot& snapshot) {
    for (int c = 1; c <= vm30::kChannelCount; ++c) {
        snapshot.links[c - 1] = driver.GetLinkStateOf(static_cast<std::uint8_t>(c));
        for (int d = 1; d <= vm30::kDispenserCount; ++d) {
            snapshot.presets[c - 1][d - 1] = driver.GetPresetAmount(c, d);
        }
    }
}

bool Tracing() {
    // Looked up once per process. Any value turns tracing on, even an empty one, because only the
    // variable's presence is tested.
    static const bool tracing = std::getenv("VM30_FUZZ_TRACE") != nullptr;
    return tracing;
}

// Two driver objects share the dispatcher; each operation acts on one of
// them and must leave the other exactly as it was.
void RunOne(FuzzedDataProvider& in, FuzzDispatcher& port, TVM30& first, TVM30& second) {
    // The upper bound is kStopDispenserEx, the last Position.
    const int position = in.ConsumeIntegralInRange<int>(0, 22);
    const bool onSecond = in.ConsumeBool();
    TVM30& driver = onSecond ? second : first;
    TVM30& bystander = onSecond ? first : second;
    Args a{};
    // All six arguments are drawn whatever the operation, so the layout of the input up to this
    // point does not depend on which one was picked.
    a.channel = PickNumber(in, 20, 1);
    a.dispenser = PickNumber(in, 32, 1);
    a.nozzle = PickNumber(in, 6, 1);
    a.level = PickNumber(in, 2, 0);
    a.other = PickNumber(in, 12, 0);
    a.real = PickReal(in);
    const bool eightBitChannel = position == kGetState || position == kGetStateCode ||
                                 position == kSetLinkStateOf || position == kGetLinkStateOf;
    // The channel as an eight-bit parameter receives it: 261 becomes 5. For an operation that
    // takes the full number the two agree whenever the channel is valid.
    const std::uint8_t line = static_cast<std::uint8_t>(a.channel);

    // Static to keep these sizeable tables off the stack. Take rewrites each one completely, so
    // nothing carries over from one operation to the next.
    static Snapshot before;
    static Snapshot after;
    static Snapshot bystanderBefore;
    static Snapshot bystanderAfter;
    Take(driver, before);
    Take(bystander, bystanderBefore);
    Outputs out;
    // Marks every byte of the record, so the GetState checks below can tell bytes the driver wrote
    // from bytes it left alone.
    std::memset(&out.state, 0xA5, sizeof out.state);

    port.Begin(line, &driver);
    Outcome outcome = Outcome::Returned;
    const ArgumentMessage* argumentMessage = nullptr;
    // Read right before the call and again right after the handlers, so that the snapshots, the
    // trace and the checks do not count as the driver's heap use.
    const std::uint64_t heapBefore = vm30::test::ThreadAllocations();
    // The specific error types are caught ahead of Exception, because a handler for a base class
    // placed first would take them and the outcome would be lost.
    try {
        Perform(driver, position, a, out);
    } catch (const vm30::EConvertError&) {
        outcome = Outcome::ConvertError;
    } catch (const vm30::EAbstractError&) {
        outcome = Outcome::AbstractError;
    } catch (const vm30::ESerialIO&) {
        outcome = Outcome::SerialError;
    } catch (const vm30::Exception& error) {
        argumentMessage = FindArgumentMessage(error);
        if (argumentMessage != nullptr) {
            outcome = Outcome::ArgumentError;
        } else {
            Require(error.Message() == kDispatcherMessage, "an Exception of unknown origin");
            outcome = Outcome::DispatcherError;
        }
    } catch (const ForeignError&) {
        outcome = Outcome::Foreign;
    } catch (...) {
        Fail("something other than an Exception or the dispatcher's object escaped");
    }
    const std::uint64_t heapUsed = vm30::test::ThreadAllocations() - heapBefore;
    const Record& seen = port.Seen();
    if (Tracing()) {
        // For triage: VM30_FUZZ_TRACE=1 ./fuzz_driver crash-file
        std::fprintf(stderr,
                     "op %d on driver %d ch %d disp %d nozzle %d level %d other %d real %.17g: "
                     "outcome %d, %d transfers\n",
                     position, onSecond ? 2 : 1, a.channel, a.dispenser, a.nozzle, a.level, a.other,
                     a.real, static_cast<int>(outcome), seen.transfers);
    }
    // Reading the state back must not reach the dispatcher, since seen refers to the live record
    // and the call count is checked further down.
    Take(driver, after);
    Take(bystander, bystanderAfter);
    Require(std::memcmp(bystanderBefore.links, bystanderAfter.links, sizeof after.links) == 0,
            "an operation changed another driver object's link states");
    for (int c = 0; c < vm30::kChannelCount; ++c) {
        for (int d = 0; d < vm30::kDispenserCount; ++d) {
            Require(SameReal(bystanderBefore.presets[c][d], bystanderAfter.presets[c][d]),
                    "an operation changed another driver object's money preset");
        }
    }
    Require(!seen.wrongObject, "a callback registered for another driver object");

    // Where errors come from.
    Require(outcome != Outcome::Foreign || seen.raisedForeign,
            "a foreign object escaped that the dispatcher never raised");
    // One direction only: an error that was raised need not be the one that escapes.
    Require(outcome != Outcome::DispatcherError || seen.raised,
            "the dispatcher's Exception escaped without being raised");
    // Checked both ways: AbstractEntry must end in this error every time, and no other operation
    // may.
    Require((outcome == Outcome::AbstractError) == (position == kAbstractEntry),
            "the abstract-call error where it does not belong, or missing");
    Require(outcome != Outcome::SerialError || seen.transfers > 0, "ESerialIO without an exchange");

    // Rejected arguments send nothing.
    if (outcome == Outcome::ArgumentError || outcome == Outcome::ConvertError) {
        if (position == kSetPrice && driver.GetSendPriceMode()) {
            Require(seen.transfers <= 1 && (seen.codeCount == 0 || seen.codes[0] == 0x28),
                    "SetPrice sent more than the price-mode command before rejecting");
        } else {
            // Not even a validator may have been registered, so the argument checks have to come
            // before any preparation for the exchange.
            Require(seen.transfers == 0 && seen.setValidators == 0,
                    "an operation rejected by its arguments sent a frame");
        }
    }
    if (argumentMessage != nullptr) {
        Require(argumentMessage->holds(a, driver), "an argument message for a valid argument");
    }
    if (outcome == Outcome::Returned) {
        Require(ArgumentsPass(position, a, driver), "an invalid argument got through");
    }

    // The dispatcher sees only the operation's own channel and commands.
    Require(!seen.wrongChannel, "a dispatcher call for another channel");
    for (int i = 0; i < seen.codeCount; ++i) {
        Require(CodeBelongs(position, seen.codes[i]), "a command code of another operation");
    }
    if (!Exchanges(position)) {
        // OpenChannel may register the settings handler and configure the line. Any other kind of
        // call would make the total larger than this sum.
        const int openCalls = seen.settingsHandlers + seen.configures;
        Require(seen.calls == (position == kOpenChannel ? openCalls : 0),
                "an operation without a dispenser called the dispatcher");
    }

    // State: only the own channel's link state and the own preset change.
    for (int c = 1; c <= vm30::kChannelCount; ++c) {
        // With channel 261, an operation taking the full number owns no channel, so no link state
        // may change, while an eight-bit one owns channel 5.
        const bool own = !eightBitChannel ? c == a.channel : c == line;
        if (!own) {
            Require(after.links[c - 1] == before.links[c - 1],
                    "another channel's link state changed");
        } else if (position == kSetLinkStateOf) {
            Require(after.links[c - 1] == static_cast<std::uint8_t>(a.other),
                    "SetLinkStateOf did not store the state");
        } else if (seen.linkReported) {
            // Holds however the operation ended: a state reported before a later failure must
            // still have been stored.
            Require(after.links[c - 1] == seen.lastLinkState,
                    "link state differs from the dispatcher's last report");
        } else {
            Require(after.links[c - 1] == before.links[c - 1],
                    "link state changed without a report");
        }
        for (int d = 1; d <= vm30::kDispenserCount; ++d) {
            const bool ownPreset = c == a.channel && d == a.dispenser &&
                                   (position == kPresetAmount || position == kPresetVolume);
            if (!ownPreset) {
                Require(SameReal(after.presets[c - 1][d - 1], before.presets[c - 1][d - 1]),
                        "a money preset changed that the operation does not own");
            } else if (outcome == Outcome::ArgumentError) {
                Require(SameReal(after.presets[c - 1][d - 1], before.presets[c - 1][d - 1]),
                        "a rejected preset changed the stored money preset");
            } else {
                // Reached for every outcome but ArgumentError, so the preset must be stored even
                // if the conversion or the exchange then fails. A volume preset clears the money
                // preset to zero.
                const Extended expected =
                    position == kPresetVolume ? 0.0L : static_cast<Extended>(a.real);
                Require(SameReal(after.presets[c - 1][d - 1], expected),
                        "the money preset is not what the preset asked for");
            }
        }
    }

    // Readouts.
    const bool linkUp = !OutOf(a.channel, 1, 20) && after.links[a.channel - 1] == 1;
    if (position == kReadDelivery || position == kReadDeliveryPair || position == kReadTotals) {
        if (outcome == Outcome::Returned) {
            Require(std::isfinite(out.first) && std::isfinite(out.second), "a readout not finite");
            if (position == kReadTotals) {
                Require(out.first >= 0 && out.second >= 0, "a negative totalizer");
            } else {
                // The money figure is held to being finite but not to a sign.
                Require(out.first >= 0, "a negative delivery volume");
            }
            // ReadTotals is left out of this rule, so its figures are not required to be zero
            // here.
            if (!linkUp && (position != kReadTotals)) {
                Require(out.first == 0 && out.second == 0, "a readout decoded with the link down");
            }
        } else if (position == kReadDeliveryPair) {
            // Applies to rejected arguments as well, so both figures have to be cleared before the
            // first check that can raise.
            Require(out.first == 0 && out.second == 0, "a failed delivery readout left figures");
        } else if (position == kReadDelivery) {
            Require(out.second == 0, "a failed delivery readout left its money figure");
        }
    }
    if (position == kGetState) {
        for (int i = 0; i < 12; ++i) {
            // Tested for every outcome, failures included.
            Require(out.state.Unused[i] == 0xA5, "GetState wrote a byte it never writes");
        }
        if (outcome == Outcome::Returned) {
            const bool up8 = !OutOf(line, 1, 20) && after.links[line - 1] == 1;
            Require(out.state.Reserved1 == 0, "GetState left byte 1 set");
            if (up8) {
                // The pump state is the low three bits of the status byte: 0x2D gives 5.
                Require(out.state.PumpState == (out.state.StatusByte & 0x07U) &&
                            out.state.Reserved15 == 0,
                        "GetState record inconsistent");
            } else {
                // With the link down only the status byte is cleared; the pump state and byte 15
                // still carry the 0xA5 fill, which shows that they were not written.
                Require(out.state.StatusByte == 0 && out.state.PumpState == 0xA5 &&
                            out.state.Reserved15 == 0xA5,
                        "GetState decoded with the link down");
            }
        }
    }
    if (position == kGetStateCode && outcome == Outcome::Returned &&
        (OutOf(line, 1, 20) || after.links[line - 1] != 1)) {
        Require(out.result == 0, "GetStateCode decoded with the link down");
    }
    if (position == kGetOption && out.result == 0) {
        Require(out.option == 0x5A5A5A5A, "GetOption wrote for an unknown option");
    }
    if (position == kGetDriverInfo) {
        Require(out.info != nullptr && std::strlen(out.info) == 26, "identification text wrong");
    }

    // No heap use on a path that raised nothing.
    if (outcome == Outcome::Returned && !seen.raised) {
        Require(heapUsed == 0, "heap used by an operation that raised nothing");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // Drawn in a statement of its own because the next call draws again for another argument, and
    // the order in which arguments are evaluated is not fixed.
    const auto config = in.ConsumeIntegral<std::uint8_t>();
    // Declared before the two drivers, which are given its address, so that it is destroyed after
    // them.
    FuzzDispatcher port(in);
    const auto first = std::make_unique<vm30::internal::LocalDriver>(
        config, in.ConsumeIntegral<std::uint32_t>(), &port);
    const auto second =
        std::make_unique<vm30::internal::LocalDriver>(in.ConsumeIntegral<std::uint8_t>(), 0, &port);
    // Operations run one after another on the same two objects, so presets, link states and
    // registered callbacks build up between them. One that begins with a single byte left still
    // runs to its end on the provider's default values.
    for (int operations = 0; operations < 64 && in.remaining_bytes() > 0; ++operations) {
        RunOne(in, port, *first, *second);
    }
    return 0;
}
