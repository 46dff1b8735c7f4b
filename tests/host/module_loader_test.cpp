// The kit's one module loader (driver/ModuleLoader.h), as the tool, the C
// interface, the conformance check and the forecourt use it: binding the
// built module, the one-line errors, and where it looks for the module.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "driver/ModuleLoader.h"

namespace {

namespace fs = std::filesystem;

TEST(ModuleLoader, BindsTheBuiltModulesFactory) {
    const vm30::DriverModule module(VM30_MODULE_PATH);
    EXPECT_EQ(module.Path(), VM30_MODULE_PATH);
    ASSERT_NE(module.Factory(), nullptr);
    vm30::TVM30* driver = module.Factory()(0x02, 0, nullptr);
    ASSERT_NE(driver, nullptr);
    delete driver;
}

TEST(ModuleLoader, SaysInOneLineWhyAFileIsNoModule) {
    struct Case {
        std::string path;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"/nonexistent/libVM30.so", "cannot load the module: "},
        {"/etc/hostname", "cannot load the module: "},
        {"libm.so.6", "the module libm.so.6 has no GetVM30 export"},
    };
    for (const auto& c : cases) {
        try {
            const vm30::DriverModule module(c.path);
            ADD_FAILURE() << c.path << " loaded";
        } catch (const vm30::ModuleError& error) {
            const std::string what = error.what();
            EXPECT_EQ(what.rfind(c.says, 0), 0U) << what;
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
        }
    }
}

// A folder tree of this process's own, removed afterwards.
class ModuleSearch : public ::testing::Test {
protected:
    void SetUp() override { fs::remove_all(root_); }
    void TearDown() override { fs::remove_all(root_); }

    std::string Touch(const fs::path& relative) const {
        const fs::path path = root_ / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path).put('\0');
        return path.string();
    }

    const fs::path root_ =
        fs::temp_directory_path() / ("vm30-module-search-" + std::to_string(::getpid()));
};

TEST_F(ModuleSearch, TakesTheFirstPlaceThatHoldsTheModule) {
    struct Case {
        const char* name;
        std::vector<const char*> files;  // under the case's folder
        const char* program;
        bool withBuildPath;
        const char* expected;  // under the folder, or kBuild, or kPlain
    };
    static constexpr const char* kBuild = "(the build's record)";
    static constexpr const char* kPlain = "libVM30.so";
    const std::vector<Case> cases = {
        {"installed", {"bin/vm30", "lib/libVM30.so"}, "bin/vm30", false, "lib/libVM30.so"},
        {"beside first",
         {"bin/vm30", "bin/libVM30.so", "lib/libVM30.so"},
         "bin/vm30",
         true,
         "bin/libVM30.so"},
        {"build tree", {"tool/vm30", "driver/libVM30.so"}, "tool/vm30", true, "driver/libVM30.so"},
        {"the build's record", {"bin/vm30"}, "bin/vm30", true, kBuild},
        {"the system's search", {"bin/vm30"}, "bin/vm30", false, kPlain},
    };
    for (const auto& c : cases) {
        fs::remove_all(root_);
        for (const char* file : c.files) {
            Touch(file);
        }
        const std::string buildPath = Touch("elsewhere/libVM30.so");
        const std::string found = vm30::FindModule((root_ / c.program).string(),
                                                   c.withBuildPath ? buildPath.c_str() : nullptr);
        std::string expected = (root_ / c.expected).string();
        if (c.expected == kBuild) {
            expected = buildPath;
        } else if (c.expected == kPlain) {
            expected = kPlain;
        }
        EXPECT_EQ(found, expected) << c.name;
    }
}

}  // namespace
