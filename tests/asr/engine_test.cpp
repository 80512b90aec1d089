/*
 * Checks that with a null factory set, engine_factory() still returns an object, whose three
 * create calls each yield null instead of an engine.
 */
#include <gtest/gtest.h>

#include "dovar/asr/engine.hpp"

namespace dovar::asr {
namespace {

TEST(EngineFactory, WithoutInstalledEnginesEveryCreateFails) {
    set_engine_factory(nullptr);
    const auto factory = engine_factory();
    ASSERT_TRUE(factory);
    EXPECT_FALSE(factory->create_detector("/x/silero_vad.onnx"));
    EXPECT_FALSE(factory->create_recognizer(RecognizerConfig{}));
    EXPECT_FALSE(factory->create_language_identifier("e", "d"));
}

}  // namespace
}  // namespace dovar::asr
