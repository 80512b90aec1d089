// The installed recognition library is the one our declarations describe, and
// the engines refuse any other before the library reads a struct of ours.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "dovar/asr/sherpa_engines.hpp"
#include "sherpa_c_api.hpp"
#include "sherpa_factory.hpp"
#include "sherpa_fixtures.hpp"

namespace dovar::asr_sherpa_test {
namespace {

struct Declared {
    const char* name;
    void* linked;  // the address our program links against
};

#define DOVAR_SHERPA_ENTRY(ret, name, params) Declared{#name, reinterpret_cast<void*>(&name)},
const std::vector<Declared> kDeclared = {DOVAR_SHERPA_FUNCTIONS(DOVAR_SHERPA_ENTRY)};
#undef DOVAR_SHERPA_ENTRY

class InstalledLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        handle_ = ::dlopen(DOVAR_SHERPA_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << ::dlerror();
    }
    void TearDown() override {
        if (handle_ != nullptr) ::dlclose(handle_);
    }
    void* handle_ = nullptr;
};

TEST_F(InstalledLibrary, ExportsEveryDeclaredFunctionAtTheLinkedAddress) {
    ASSERT_GE(kDeclared.size(), 20u);
    for (const Declared& f : kDeclared) {
        void* found = ::dlsym(handle_, f.name);
        EXPECT_NE(found, nullptr) << f.name << " is not exported";
        EXPECT_EQ(found, f.linked) << f.name << " resolves to another library than the one linked";
    }
}

TEST_F(InstalledLibrary, ReportsTheVersionTheDeclarationsDescribe) {
    using VersionFn = const char* (*)();
    auto version = reinterpret_cast<VersionFn>(::dlsym(handle_, "SherpaOnnxGetVersionStr"));
    ASSERT_NE(version, nullptr);
    EXPECT_STREQ(version(), "1.13.4");
    EXPECT_EQ(asr::loaded_sherpa_version(), asr::kSherpaLibraryVersion);
}

// With usable model files, only the reported version decides.
TEST(VersionGuard, OnlyTheDeclaredVersionBuildsEngines) {
    const struct {
        std::string_view version;
        bool builds;
    } cases[] = {
        {"1.13.4", true}, {"1.13.5", false}, {"1.14.0", false}, {"1.13", false}, {"1.13.40", false}, {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        asr::SherpaEngineFactory factory{std::string(c.version)};
        EXPECT_EQ(factory.create_detector(silero_model().string()) != nullptr, c.builds);
        EXPECT_EQ(factory.create_recognizer(tiny_recognizer_config()) != nullptr, c.builds);
        // No identification model is among the fixtures; the refusal comes
        // first whatever the files.
        if (!c.builds) {
            EXPECT_EQ(factory.create_language_identifier(silero_model().string(), silero_model().string()), nullptr);
        }
    }
}

}  // namespace
}  // namespace dovar::asr_sherpa_test
