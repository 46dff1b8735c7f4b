// The link a simulator serves under: what it finds at the path is replaced
// only when it is a stale link to a pseudo-terminal, a second claim on the
// same path is refused naming the owner, and nothing is left behind.
//
// CTest labels: threads
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "simulator/DeviceLink.h"
#include "simulator/PtyServer.h"
#include "support/ProcessRunner.h"

namespace vm30::sim {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class DeviceLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep the folders apart when CTest runs several tests at once.
        folder_ = fs::temp_directory_path() /
                  ("vm30-link-test-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    [[nodiscard]] std::string Link() const { return (folder_ / "line").string(); }

    // What is in the folder besides the things named.
    [[nodiscard]] std::vector<std::string> Leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_)) {
            names.push_back(entry.path().filename().string());
        }
        // A directory is listed in no particular order; sorting lets the tests compare whole
        // lists.
        std::sort(names.begin(), names.end());
        return names;
    }

    // The error a claim on the link ends in.
    [[nodiscard]] std::string ClaimError() const {
        try {
            // A claim that succeeds is given up again on leaving the block, so asking does not
            // keep the path taken. The std::system_error of a failed system call is caught too, as
            // it derives from std::runtime_error.
            const DeviceLink link(Link());
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "claimed";
    }

    fs::path folder_;
};

TEST_F(DeviceLinkTest, PointsAtTheDeviceAndRemovesLinkAndLockWhenDone) {
    {
        // The lock is taken with the claim, before there is any device to point at. The inner
        // block ends the link's life ahead of the check for leftovers.
        DeviceLink link(Link());
        EXPECT_TRUE(fs::exists(Link() + ".lock"));
        link.PointAt("/dev/pts/7");
        EXPECT_EQ(fs::read_symlink(Link()), "/dev/pts/7");
        link.PointAt("/dev/pts/8");  // the line came back on another device
        EXPECT_EQ(fs::read_symlink(Link()), "/dev/pts/8");
        EXPECT_EQ(vm30::test::ReadWholeFile(Link() + ".lock"), std::to_string(::getpid()) + "\n");
    }
    EXPECT_TRUE(Leftovers().empty());
}

TEST_F(DeviceLinkTest, WhatIsNotAStaleLinkToAPseudoTerminalIsLeftAlone) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        const char* refusal;
    };
    const Case cases[] = {
        {"regular file", [](const std::string& p) { std::ofstream(p) << "keep me"; },
         "is a regular file"},
        {"directory", [](const std::string& p) { fs::create_directory(p); }, "is a directory"},
        {"link elsewhere", [](const std::string& p) { fs::create_symlink("/etc/hostname", p); },
         "is a link to /etc/hostname"},
    };
    for (const Case& c : cases) {
        // Clears what the last case made. remove_all removes a symbolic link itself, so
        // /etc/hostname is not touched.
        fs::remove_all(Link());
        c.make(Link());
        // symlink_status looks at the link and not at its target; with status the third case would
        // be seen as what it points to.
        const auto before = fs::symlink_status(Link()).type();
        EXPECT_THAT(ClaimError(), HasSubstr(c.refusal)) << c.what;
        EXPECT_EQ(fs::symlink_status(Link()).type(), before) << c.what;
        // The refused claim must also have taken its own lock file away again.
        EXPECT_EQ(Leftovers(), std::vector<std::string>{"line"}) << c.what;
    }
    // The type alone would not reveal a file that had been emptied or written anew, so the
    // contents are compared as well.
    fs::remove_all(Link());
    std::ofstream(Link()) << "keep me";
    EXPECT_THAT(ClaimError(), HasSubstr("is a regular file"));
    EXPECT_EQ(vm30::test::ReadWholeFile(Link()), "keep me");
}

TEST_F(DeviceLinkTest, StaleLinkToAPseudoTerminalIsReplaced) {
    fs::create_symlink("/dev/pts/99", Link());
    // The target under /dev/pts is what sets this link apart from the refused one to
    // /etc/hostname.
    DeviceLink link(Link());
    link.PointAt("/dev/pts/3");
    EXPECT_EQ(fs::read_symlink(Link()), "/dev/pts/3");
}

TEST_F(DeviceLinkTest, SecondClaimIsRefusedNamingTheOwner) {
    const DeviceLink first(Link());
    // Both claims come from this process, so the lock has to hold within one process too, and the
    // owner named is the test itself.
    EXPECT_EQ(ClaimError(), "link " + Link() + " in use by process " + std::to_string(::getpid()));
    EXPECT_TRUE(fs::exists(Link() + ".lock"));  // still the first one's
}

TEST_F(DeviceLinkTest, ForeignLockFileIsNotTouched) {
    std::ofstream(Link() + ".lock") << "someone's notes";
    // Without a process id in it the file cannot be taken for a lock left behind, so the claim
    // fails rather than overwrite it.
    EXPECT_THAT(ClaimError(), HasSubstr("is not a simulator's lock"));
    EXPECT_EQ(vm30::test::ReadWholeFile(Link() + ".lock"), "someone's notes");
}

TEST_F(DeviceLinkTest, FailedPointingLeavesNoTemporary) {
    DeviceLink link(Link());
    fs::create_directory(Link());  // appears after the claim: the rename fails
    EXPECT_THROW(link.PointAt("/dev/pts/3"), std::system_error);
    // The lock stays because link is still alive and holds its claim; only the temporary link made
    // for the rename has to be gone.
    EXPECT_EQ(Leftovers(), (std::vector<std::string>{"line", "line.lock"}));
}

TEST_F(DeviceLinkTest, ServerOnATakenPathFailsAndLeavesNothingBehind) {
    std::ofstream(Link()) << "keep me";
    DispenserLine line;
    PtyOptions options;
    options.linkPath = Link();
    // The constructor throws, so no server object exists whose destructor could tidy up; whatever
    // it had claimed must be released on the way out.
    EXPECT_THROW(PtyServer(line, options), std::runtime_error);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{"line"});
    EXPECT_EQ(vm30::test::ReadWholeFile(Link()), "keep me");
}

TEST_F(DeviceLinkTest, RemovesOnlyALinkThatStillPointsWhereItSetIt) {
    DeviceLink link(Link());
    link.PointAt("/dev/pts/3");
    fs::remove(Link());
    std::ofstream(Link()) << "made meanwhile";
    // Remove compares what is at the path with the target it last set. A file put there since is
    // not its own and stays.
    link.Remove();
    EXPECT_EQ(vm30::test::ReadWholeFile(Link()), "made meanwhile");
}

}  // namespace
}  // namespace vm30::sim
