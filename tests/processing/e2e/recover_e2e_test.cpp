// A hands-free recording cut off by SIGKILL and recovered by another
// process. The child (this program with "--record <data folder>") runs the
// real controller, capture and chunk writing on the scripted microphone; only
// the live recogniser is a stand-in that writes the chunk files as the real
// one does and never answers. The test itself then lists the folder and
// recovers it through the commands, on the real chain over the recogniser
// fakes of the asr tests.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "../processing_fixture.h"
#include "../../dictation/support/child_process.h"
#include "../../support/stub_shell.h"
#include "dovar/asr/live.hpp"
#include "dovar/commands/pill_commands.hpp"
#include "dovar/common/base64.hpp"
#include "dovar/dictation/controller.hpp"
#include "dovar/dictation/start.hpp"
#include "dovar/platform/audio_input_scripted.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/secret_store.hpp"
#include "dovar/storage/keychain.hpp"
#include "support/test_paths.h"

namespace dovar::processing_test {
namespace {

using namespace std::chrono_literals;

// Path of this program, which the test starts again as the child. main sets it before any test
// runs.
std::string g_self;

// Both processes open the folder with this data key.
void install_shared_data_key() {
    auto secrets = std::make_shared<platform::MemorySecretStore>();
    std::array<std::uint8_t, 32> key{};
    // Computed, not random, so that both processes arrive at the same key: 1, 8, 15 and so on up
    // to 7 * 31 + 1 = 218, which still fits a byte.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(7 * i + 1);
    const std::string text = base64_encode(Base64::Standard, key);
    (void)secrets->store(storage::kKeychainService, "data-key", "data key", SecureString(text));
    platform::install_secret_store(secrets);
    // Last, so that a key cached from an earlier store is dropped and the next use reads the new
    // one.
    storage::clear_key_cache();
}

// The live recogniser's chunk files, and nothing recognised.
void chunk_writing_worker(Receiver<LiveAudioMessage> input, LiveChunkWriter writer) {
    while (auto message = input.recv()) {
        auto* chunk = std::get_if<LiveAudioMessage::Samples>(&message->content);
        if (chunk == nullptr) continue;  // the finish request is never answered
        writer.buffer.insert(writer.buffer.end(), chunk->samples.begin(), chunk->samples.end());
        // Whole chunks only; the remainder waits in the buffer and is lost when the process is
        // killed. A loop, as one message may complete more than one chunk.
        while (writer.buffer.size() >= kLiveChunkSamples) {
            std::vector<float> full(writer.buffer.begin(), writer.buffer.begin() + kLiveChunkSamples);
            writer.buffer.erase(writer.buffer.begin(), writer.buffer.begin() + kLiveChunkSamples);
            (void)write_live_chunk(writer, full);
        }
    }
}

// The child: records hands-free until it is killed.
[[noreturn]] void record_until_killed(const std::filesystem::path& data) {
    // Folder and key match those of the test process, or it could not read what is written here.
    set_data_folder(data);
    install_shared_data_key();
    storage::publish_settings(storage::default_settings());
    // Static because ui keeps just its address.
    static test_support::StubShell shell;
    dictation::DictationUi ui;
    ui.shell = &shell;
    dictation::install_dictation_ui(ui);

    auto device = scripted_device_from_wav(std::string(DOVAR_AUDIO_FIXTURES_DIR) + "/en_pcm16k_mono.wav",
                                           "Scripted microphone", 320);
    if (!device) {
        // The parent reads one line and requires it to start with "recording ", so this text makes
        // the test fail with the reason shown.
        std::puts("no microphone");
        std::fflush(stdout);
        std::_Exit(1);
    }
    // Zeroed chunks of the same size follow the speech, up to 60 * 50 = 3000 in all, so that the
    // microphone goes on delivering after the fixture ends.
    const std::size_t bytes = device->chunks.front().bytes.size();
    while (device->chunks.size() < 60 * 50) device->chunks.push_back(ScriptedChunk{std::vector<std::byte>(bytes)});
    // Real-time pace ties the amount of audio to the clock, which the 25 seconds in the test rely
    // on.
    static ScriptedAudioSource source(std::vector<ScriptedDevice>{std::move(*device)}, 0, ScriptedPace::RealTime);

    dictation::ControllerEnv env;
    dictation::StartServices& s = env.start;
    s.resolve_asr_models = [] { return Result<models::AsrModels>(models::AsrModels{"scripted", {}, {}}); };
    // Success with a null recogniser is enough: create_asr_session ignores it, and the worker
    // thread drops the session.
    s.get_recognizer = [](const models::AsrModels&) {
        return Result<std::shared_ptr<asr::RecognizerHandle>>(std::shared_ptr<asr::RecognizerHandle>());
    };
    s.create_asr_session = [](std::shared_ptr<asr::RecognizerHandle>) {
        return Result<asr::AsrSession>(asr::AsrSession{});
    };
    s.spawn_live_thread = [](asr::AsrSession, LiveChunkWriter writer, Receiver<LiveAudioMessage> input) {
        return Result<std::thread>(std::thread(chunk_writing_worker, std::move(input), std::move(writer)));
    };
    s.audio_backend = &source;
    // Empty functions keep the run from pausing media players, looking up a target window or
    // registering hotkeys on the desktop it runs on.
    s.pause_media_players = [] {};
    s.resume_paused_players = [] {};
    s.detect_target = [] { return dictation::TargetApp{}; };
    s.level_sink = [](const CaptureLevel&) {};
    env.register_hotkeys = [](dictation::ControllerState&) {};

    auto [tx, rx] = dictation::make_dictation_channel();
    // Not joined: this function does not return, so the thread object is not destroyed while still
    // joinable, which would end the program.
    std::thread controller(dictation::run_dictation_controller, std::move(rx), std::move(env));
    (void)tx.send(dictation::DictationCommand::start_hands_free());
    // Waits up to 500 * 10 ms = 5 s, less than the parent's 15 s, so a start that fails is
    // reported as "failed -" instead of a timeout.
    for (int i = 0; i < 500 && dictation::recordings_in_progress().empty(); ++i) std::this_thread::sleep_for(10ms);
    const auto running = dictation::recordings_in_progress();
    std::printf("%s %s\n", running.empty() ? "failed" : "recording", running.empty() ? "-" : running[0].c_str());
    // Output to a pipe is buffered in blocks; without the flush the parent would wait in vain for
    // the line.
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(1s);
}

class recover_e2e : public RealChainTest {
protected:
    void SetUp() override {
        RealChainTest::SetUp();
        // After the base SetUp, so that the shared key is the one in force when the commands open
        // the folder.
        install_shared_data_key();
        ASSERT_TRUE(commands::register_pill_commands(real_));
    }
};

// Works in three steps: let a child record and kill it, list what it left, then recover that under
// the same id.
TEST_F(recover_e2e, AKilledHandsFreeRecordingIsListedAndRecovered) {
    std::string id;
    {
        test::ChildProcess child({g_self, "--record", root_.string()});
        const auto line = child.next_line(15s);
        ASSERT_TRUE(line && line->starts_with("recording ")) << line.value_or("no answer");
        id = line->substr(std::strlen("recording "));
        // The list below counts 20 s as two chunks, so a chunk is 10 s. At 25 s two are complete
        // and the third is about half full, which leaves some 5 s of slack either way.
        std::this_thread::sleep_for(25s);
        // SIGKILL cannot be caught, so no clean-up code of the child runs.
        ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
        int status = 0;
        // Reaps the child, so the process is certainly gone before the folder is listed.
        ASSERT_EQ(::waitpid(child.pid(), &status, 0), child.pid());
        EXPECT_TRUE(WIFSIGNALED(status));
    }

    const CommandAnswer listed = call_real("recordings_interrupted", "{}");
    const auto entries = json::parse_value(listed.json);
    ASSERT_TRUE(entries && entries->as_array()) << listed.json;
    ASSERT_EQ(entries->as_array()->size(), 1u) << listed.json;
    const json::Value& entry = (*entries->as_array())[0];
    EXPECT_EQ(*entry.find("id")->as_string(), id);
    EXPECT_EQ(llm_test::number_value(*entry.find("seconds")), 20.0) << "two whole chunks";

    recognise({{16000, 32000}, {160000, 16000}}, "hello this is a short test");
    // The answer is the recording's own id, and the entry is stored under it.
    EXPECT_EQ(call_real("recording_recover", id_args(id)), resolved(json_string(id)));

    const Vorgang v = stored(id);
    EXPECT_EQ(v.status, VorgangStatus::Done);
    EXPECT_EQ(v.kind, VorgangKind::Recording);
    EXPECT_EQ(v.source, "microphone (recovered)");
    EXPECT_FALSE(v.text.empty());
    // A recovered recording leaves the list, so it is not offered a second time.
    EXPECT_EQ(call_real("recordings_interrupted", "{}").json, "[]");
}

}  // namespace
}  // namespace dovar::processing_test

int main(int argc, char** argv) {
    // Resolved through /proc, so starting the child depends neither on argv[0] nor on the working
    // directory.
    dovar::processing_test::g_self = std::filesystem::canonical("/proc/self/exe").string();
    // Comes before GoogleTest starts; the call does not return, so the child runs no tests.
    if (argc == 3 && std::string(argv[1]) == "--record") dovar::processing_test::record_until_killed(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
