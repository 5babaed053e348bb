/*
 * Checks which rule file the shared content typing uses: the installed default, one set by
 * absolute path, or none. The fixture builds a small install tree in a temporary directory and
 * points ZELMOR_ROOT at it, and each rule file names its own type, so the type returned tells
 * which file was read. The rules set through Statics outlast a single test, so a test that relies
 * on them sets the path first.
 */
#include "webengine/content/Statics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "webengine/base/WebEngineException.h"

using QOV::Magic;
using QOV::Statics;
namespace fs = std::filesystem;

namespace {

class StaticsTest : public testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes running side by side out of each other's directory.
        dir_ = fs::temp_directory_path() / ("content-statics-" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "opt/zelmor/share/magic");
        // The temporary stream closes at the end of the statement, so the rules are on disk before
        // anything reads them.
        std::ofstream(dir_ / "opt/zelmor/share/magic/magic.mime") << "0\tstring\tROOT\ttest/root\n";
        std::ofstream(dir_ / "other.mime") << "0\tstring\tOTHER\ttest/other\n";
        setenv("ZELMOR_ROOT", dir_.c_str(), 1);
        setenv("ZELMOR_LOG_CAPTURE", (dir_ / "log").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("ZELMOR_ROOT");
        unsetenv("ZELMOR_LOG_CAPTURE");
        fs::remove_all(dir_);
    }
    std::string log() {
        std::ifstream in(dir_ / "log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static std::string typeOf(const char* text) {
        return Statics::getStatics().magic().type(nullptr, text, std::strlen(text));
    }
    fs::path dir_;
};

TEST_F(StaticsTest, DefaultIsTheInstalledRuleFile) {
    EXPECT_EQ(Magic::defaultPath(), (dir_ / "opt/zelmor/share/magic/magic.mime").string());
    Magic m(nullptr);
    EXPECT_EQ(m.type(nullptr, "ROOT", 4), "test/root");
    Magic e("");
    EXPECT_EQ(e.type(nullptr, "ROOT", 4), "test/root");
}

TEST_F(StaticsTest, AbsolutePathReplacesTheRules) {
    Statics::getStatics().setMagicPath((dir_ / "other.mime").c_str());
    EXPECT_EQ(typeOf("OTHER"), "test/other");
    EXPECT_EQ(typeOf("ROOT"), "text/plain");
    // A null path goes back to the default file, which drops the rules of other.mime.
    Statics::getStatics().setMagicPath(nullptr);
    EXPECT_EQ(typeOf("ROOT"), "test/root");
}

TEST_F(StaticsTest, RelativePathIsRefusedWithALogLine) {
    fs::current_path(dir_);  // a "magic.mime" here must not be picked up
    std::ofstream(dir_ / "magic.mime") << "0\tstring\tROOT\ttest/cwd\n";
    Statics::getStatics().setMagicPath((dir_ / "other.mime").c_str());
    Statics::getStatics().setMagicPath("magic.mime");
    EXPECT_EQ(typeOf("OTHER"), "test/other") << "the rules in use stay";
    EXPECT_EQ(typeOf("ROOT"), "text/plain");
    EXPECT_NE(log().find("\tError\tRefusing relative content-type rule file path: magic.mime\n"),
              std::string::npos)
        << log();
    // Leaves the directory before TearDown removes it; otherwise the process would go on in a
    // deleted working directory.
    fs::current_path("/");
}

TEST_F(StaticsTest, MissingFileLeavesOnlyTheBuiltInTests) {
    // Unlike a refused relative path, an absolute path with no file behind it does replace the
    // rules in use, so "OTHER" is no longer known.
    Statics::getStatics().setMagicPath((dir_ / "absent.mime").c_str());
    EXPECT_EQ(typeOf("<html>\n"), "text/html");
    EXPECT_EQ(typeOf("OTHER"), "text/plain");
}

}  // namespace
