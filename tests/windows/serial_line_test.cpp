// The Windows serial line and the dispatcher over it, without a device:
// what cannot be opened or is no communications device, and every operation
// on a closed line, fail with the same codes as on POSIX. Exchanges on a
// real COM port are run by the end-to-end test.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "dispatcher/FailureCodes.h"
#include "dispatcher/LineModes.h"
#include "dispatcher/SerialDispatcher.h"
#include "dispatcher/SerialLine.h"

namespace vm30::station {
namespace {

using std::chrono::milliseconds;

// A plain file: it opens with CreateFile but is no communications device.
class PlainFile {
public:
    PlainFile() {
        wchar_t dir[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        GetTempFileNameW(dir, L"vm3", 0, path);
    }
    ~PlainFile() { DeleteFileW(path); }
    PlainFile(const PlainFile&) = delete;
    PlainFile& operator=(const PlainFile&) = delete;
    PlainFile(PlainFile&&) = delete;
    PlainFile& operator=(PlainFile&&) = delete;

    [[nodiscard]] std::string Narrow() const {
        char narrow[MAX_PATH * 3];
        WideCharToMultiByte(CP_ACP, 0, path, -1, narrow, sizeof narrow, nullptr, nullptr);
        return narrow;
    }

    wchar_t path[MAX_PATH]{};
};

TEST(SerialLineWin32, WhatIsNoOpenableCommDeviceStaysClosed) {
    PlainFile file;
    for (const std::string& path : {std::string("COM199"), std::string("\\\\.\\COM198"),
                                    std::string("C:\\no\\such\\device"), file.Narrow()}) {
        SCOPED_TRACE(path);
        SerialLine line;
        const int error = line.Open(path.c_str());
        EXPECT_NE(error, 0);
        EXPECT_FALSE(line.IsOpen());
        const std::string text = SerialLine::DescribeError(error);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    }
}

TEST(SerialLineWin32, EveryOperationOnAClosedLineFails) {
    SerialLine line;
    const std::uint8_t frame[] = {0xAA, 0x01, 0x0F, 0x00, 0xF0};
    std::uint8_t buffer[8];
    EXPECT_EQ(line.Configure(CharacterFormat{}, 4800), ERROR_INVALID_HANDLE);
    EXPECT_EQ(line.PurgeInput(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(line.Write(frame, sizeof frame, milliseconds(10)), ERROR_INVALID_HANDLE);
    EXPECT_EQ(line.Read(buffer, sizeof buffer, milliseconds(10)), -ERROR_INVALID_HANDLE);
    line.Close();  // closing a closed line is harmless
    EXPECT_FALSE(line.IsOpen());
}

// The dispatcher's codes for a line that cannot be had are those of every
// platform; the system's reason is kept for the user's message.
TEST(SerialDispatcherWin32, LinesThatCannotOpenGiveTheCommonFailureCodes) {
    SerialDispatcher dispatcher;
    ASSERT_EQ(dispatcher.AssignLine(2, "COM197"), 0);
    EXPECT_EQ(dispatcher.Configure(2, 11, 4800), Code(Failure::LineNotOpen));
    EXPECT_EQ(dispatcher.LastSystemError(2), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(dispatcher.GetLinkState(2), 0);
    const std::string message = dispatcher.DescribeFailure(2, Code(Failure::LineNotOpen));
    EXPECT_NE(message.find("COM197"), std::string::npos) << message;

    EXPECT_EQ(dispatcher.Configure(2, 12, 4800), Code(Failure::UnknownMode));
    EXPECT_EQ(dispatcher.Configure(2, 11, 4801), Code(Failure::UnknownSpeed));
    EXPECT_EQ(dispatcher.Configure(3, 11, 4800), Code(Failure::LineNotOpen));  // no device

    // An exchange keeps trying to open the remembered line, and says so.
    const std::uint8_t frame[] = {0xAA, 0x07, 0x02, 0x00, 0xF7};
    std::uint8_t reply[5];
    EXPECT_EQ(dispatcher.Transfer(2, frame, sizeof frame, reply, sizeof reply),
              Code(Failure::LineNotOpen));
    EXPECT_EQ(dispatcher.GetLastFailure(2), Code(Failure::LineNotOpen));
}

}  // namespace
}  // namespace vm30::station
