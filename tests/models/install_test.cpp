// The install task against a TLS server on 127.0.0.1: archives, resume,
// digests, path escapes, size limits, the network guard, cancellation,
// progress, the tray and the registry.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../support/diagnostics_events.h"
#include "install_fixture.h"

namespace dovar::models_test {
namespace {

using namespace std::chrono_literals;
using test_support::ScriptedAnswer;

constexpr std::size_t kMiB = 1 << 20;

ScriptedAnswer ok_body(std::string body) {
    ScriptedAnswer a;
    a.body = std::move(body);
    return a;
}

// Serves `body` whole, or from a "Range: bytes=N-" on with 206.
test_support::AnswerFunction ranged(std::string body, std::chrono::milliseconds pause = 0ms) {
    // The closure owns the body and cuts a fresh copy for each request, so one answer serves both
    // a first download and its resume.
    return [body = std::move(body), pause](const test_support::LoggedRequest& r) {
        ScriptedAnswer a;
        std::size_t from = 0;
        if (auto range = r.header("Range"); range && range->starts_with("bytes=")) {
            // stoull stops at the dash. For "bytes=3145728-" and a 4 MiB body, from is 3145728 and
            // the header reads "bytes 3145728-4194303/4194304". An offset past the end would make
            // substr throw.
            from = std::stoull(range->substr(6));
            a.status = 206;
            a.headers = {{"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) +
                                               "/" + std::to_string(body.size())}};
        }
        a.body = body.substr(from);
        // A pause spreads the body over time so a test can act in the middle: 1 MiB is 64 chunks
        // of 16 KiB, about a second at 15 ms each.
        if (pause.count() > 0) {
            a.chunked = true;
            a.chunk_size = 16 * 1024;
            a.chunk_pause = pause;
        }
        return a;
    };
}

// 0 for a missing file as well, so a size above 0 also proves that the file is there.
std::uint64_t size_of(const std::filesystem::path& p) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(p, ec);
    return ec ? 0 : n;
}


TEST_F(InstallTest, good_archive_writes_only_its_keep_names_and_the_marker) {
    // At 120 characters the name doesn't fit the 100-byte name field of a tar header, so the
    // reader has to take it from a long-name record. The other entries include decoys that share a
    // kept file name but lie outside the prefix or in a sub-folder.
    const std::string long_name(120, 'L');
    const std::string archive = make_archive(R"([
        {"name": "pkg/tokens.txt", "data": "a b c"},
        {"name": "pkg/other.txt", "data": "decoy"},
        {"name": "tokens.txt", "data": "decoy outside the prefix"},
        {"name": "pkg/sub/model.onnx", "data": "decoy in a sub-folder"},
        {"name": "pkg/model.onnx", "fill": 3000},
        {"name": "pkg/)" + long_name + R"(", "data": "long"}])");
    publish({archive_model("a", "/a.tar.bz2", archive, "pkg/", {"tokens.txt", "model.onnx", long_name})});
    server_->on("GET", "/a.tar.bz2", ok_body(archive));

    const Installed done = install("a");
    EXPECT_TRUE(done.ok) << done.code << " " << done.message;
    // The exact list also shows that download.part is gone. Sorting is by byte, so the capital L
    // comes before the small letters.
    EXPECT_EQ(names_in(folder_of("a")),
              (std::vector<std::string>{long_name, "installed.json", "model.onnx", "tokens.txt"}));
    EXPECT_EQ(read_file(folder_of("a") / "tokens.txt"), "a b c");
    EXPECT_EQ(size_of(folder_of("a") / "model.onnx"), 3000u);
    EXPECT_TRUE(models::is_model_installed("a"));

    const std::string marker = read_file(folder_of("a") / "installed.json");
    // Only the start and the end are compared because the time between them changes from run to
    // run. Key order and indentation are part of the check.
    EXPECT_TRUE(marker.starts_with("{\n  \"id\": \"a\",\n  \"installedMs\": ")) << marker;
    EXPECT_TRUE(marker.ends_with(",\n  \"version\": \"2.1\"\n}")) << marker;

    const std::uint64_t total = archive.size();
    // An exact sequence, not a minimum: one event for each phase. Extracting is reported with the
    // full byte count, since received counts downloaded bytes and not unpacked ones.
    EXPECT_EQ(progress(), (std::vector<models::ModelProgress>{{"a", "download", 0, total},
                                                               {"a", "verify", total, total},
                                                               {"a", "extract", total, total},
                                                               {"a", "done", total, total}}));
    const auto all = events();
    ASSERT_FALSE(all.empty());
    // The result comes after the last progress event, and its null members are written out rather
    // than dropped.
    EXPECT_EQ(all.back(), (std::pair<std::string, std::string>{
                              "model-installed", R"({"id":"a","ok":true,"code":null,"message":null})"}));
    EXPECT_TRUE(models::list_downloads().empty());

    // Reduces the diagnostics to the three kinds that matter here, in the order they were
    // recorded: the transfer, the finished step, then the change to the model. Other kinds are
    // ignored.
    std::vector<std::string> kinds;
    for (const auto& e : test_support::diagnostics_events(data() / "diagnose")) {
        const std::string type = test_support::event_text(e, "type");
        if (type == "network") kinds.push_back("network:" + test_support::event_text(e, "route"));
        if (type == "model_changed") {
            kinds.push_back("model_changed:" + test_support::event_text(e, "task") + ":" +
                            test_support::event_text(e, "action"));
        }
        if (type == "step_finished" && test_support::event_text(e, "name") == "model_install") kinds.push_back("step");
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"network:model_download", "step", "model_changed:asr:install"}));
}

// Archive forms the reader must take: concatenated bzip2 streams, GNU long
// names, an entry path that is not UTF-8, a keep name twice (the later wins).
TEST_F(InstallTest, archive_forms) {
    struct Case {
        const char* what;
        const char* entries;
        const char* options;
        const char* tokens;
    };
    // Each case puts tokens.txt last, so a reader that gives up early, at the end of the first
    // stream or at the odd name, never reaches it. In the last case a reader that stops once it
    // has seen all keep names would leave "first".
    const Case cases[] = {
        {"two bzip2 streams", R"([{"name": "p/a.txt", "fill": 40000}, {"name": "p/tokens.txt", "data": "end"}])",
         R"("streams": 2)", "end"},
        {"gnu long names", R"([{"name": "p/a.txt", "data": "x"}, {"name": "p/tokens.txt", "data": "gnu"}])",
         R"("format": "gnu")", "gnu"},
        {"name not UTF-8",
         R"([{"name": "p/a.txt", "data": "x"}, {"name_hex": "702f746f6b656e73ff2e747874", "data": "bad"},
             {"name": "p/tokens.txt", "data": "good"}])",
         R"("format": "gnu")", "good"},
        {"keep name twice", R"([{"name": "p/a.txt", "data": "x"}, {"name": "p/tokens.txt", "data": "first"},
             {"name": "p/tokens.txt", "data": "second"}])",
         "", "second"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // An installed.json left by the previous case would make the install report success
        // without opening the new archive.
        std::filesystem::remove_all(folder_of("f"), ec);
        const std::string archive = make_archive(c.entries, c.options);
        publish({archive_model("f", "/f.tar.bz2", archive, "p/", {"a.txt", "tokens.txt"})});
        // Lying complete in the folder, it installs without any request.
        write_file(folder_of("f") / "download.part", archive);
        const Installed done = install("f");
        EXPECT_TRUE(done.ok) << done.code << " " << done.message;
        EXPECT_EQ(read_file(folder_of("f") / "tokens.txt"), c.tokens);
        EXPECT_EQ(names_in(folder_of("f")), (std::vector<std::string>{"a.txt", "installed.json", "tokens.txt"}));
    }
    // No answer was registered either, so a request could not have gone through unnoticed.
    EXPECT_EQ(server_->request_count(), 0u);
}

TEST_F(InstallTest, entries_that_escape_the_folder_are_never_written) {
    // A folder next to the model's own, as the target for the absolute name and the links. It
    // stays empty if nothing gets out.
    const auto sentinel = modelle() / "sentinel";
    std::filesystem::create_directories(sentinel);
    const std::string outside = (sentinel / "escape.txt").string();
    struct Case {
        const char* what;
        std::string entries;
        std::vector<std::string> keep;
        std::string prefix = "prefix/";
    };
    // Where the name itself escapes, the keep list asks for that very name, so the refusal can't
    // come from the entry simply being unwanted. The absolute case needs an empty prefix for the
    // same reason. "prefix/sub/../tokens.txt" would resolve to a wanted file inside the folder and
    // is refused all the same. The last three have a harmless name, and only their kind is wrong.
    const Case cases[] = {
        {"climbing name", R"([{"name": "prefix/../escape.txt", "data": "evil"}])", {"../escape.txt"}},
        {"absolute name", R"([{"name": ")" + outside + R"(", "data": "evil"}])", {outside}, ""},
        {"climbing inside", R"([{"name": "prefix/sub/../tokens.txt", "data": "evil"}])", {"tokens.txt"}},
        {"symbolic link", R"([{"name": "prefix/tokens.txt", "kind": "symlink", "target": ")" + outside + R"("}])",
         {"tokens.txt"}},
        {"hard link", R"([{"name": "prefix/tokens.txt", "kind": "hardlink", "target": "../sentinel/escape.txt"}])",
         {"tokens.txt"}},
        {"fifo", R"([{"name": "prefix/tokens.txt", "kind": "fifo"}])", {"tokens.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        std::filesystem::remove_all(folder_of("e"), ec);
        const std::string archive = make_archive(c.entries);
        publish({archive_model("e", "/e.tar.bz2", archive, c.prefix, c.keep)});
        write_file(folder_of("e") / "download.part", archive);
        const Installed done = install("e");
        EXPECT_FALSE(done.ok);
        EXPECT_EQ(done.code, "E-MODEL-02");
        // Empty means no marker and no part file either: an archive that yields no usable file is
        // thrown away.
        EXPECT_EQ(names_in(folder_of("e")), std::vector<std::string>{});
        EXPECT_EQ(names_in(sentinel), std::vector<std::string>{});
        // Where "../escape.txt" would land when joined to the model's folder. The next two lines
        // look one level higher and at the file system's root.
        EXPECT_FALSE(lies_there(modelle() / "escape.txt"));
        EXPECT_FALSE(lies_there(folder_->root() / "escape.txt"));
        EXPECT_FALSE(lies_there("/escape.txt"));
    }
}

TEST_F(InstallTest, a_link_planted_under_a_keep_name_is_replaced_not_followed) {
    const auto outside = folder_->root() / "outside.txt";
    write_file(outside, "keep me");
    const std::string archive = make_archive(R"([{"name": "p/tokens.txt", "data": "fresh"}])");
    publish({archive_model("l", "/l.tar.bz2", archive, "p/", {"tokens.txt"})});
    std::filesystem::create_directories(folder_of("l"));
    // Planted before the install, so the extractor finds the name already taken by a link that
    // leads out of the folder.
    std::filesystem::create_symlink(outside, folder_of("l") / "tokens.txt");
    write_file(folder_of("l") / "download.part", archive);

    EXPECT_TRUE(install("l").ok);
    // The content check below would pass through a followed link too. Only this line and the one
    // on the outside file tell replacing from following.
    EXPECT_FALSE(std::filesystem::is_symlink(folder_of("l") / "tokens.txt"));
    EXPECT_EQ(read_file(folder_of("l") / "tokens.txt"), "fresh");
    EXPECT_EQ(read_file(outside), "keep me");
}

TEST_F(InstallTest, size_limits) {
    // A small model (limit 64 MiB) whose kept entry claims one byte more.
    const std::string claimed = make_archive(R"([{"name": "p/tokens.txt", "data": "short", "claim": 67108865}])",
                                             R"("format": "ustar")");
    publish({archive_model("big", "/big.tar.bz2", claimed, "p/", {"tokens.txt"})});
    // The part is complete and its digest is right, so the install gets as far as extracting. The
    // entry holds just 5 bytes, which means the refusal rests on the claimed 67108865, one more
    // than 64 * 1048576.
    write_file(folder_of("big") / "download.part", claimed);
    Installed done = install("big");
    // Not the code for a bad archive: going over the limit has its own.
    EXPECT_EQ(done.code, "E-APP-03");
    EXPECT_FALSE(lies_there(folder_of("big") / "tokens.txt"));

    // A body 1 KiB longer than expected stops there and is deleted.
    const std::string bytes = pattern_bytes(64 * 1024);
    publish({file_model("long", "/long.bin", bytes)});
    // The first 65536 bytes are exactly the expected ones, and the extra 1024 come from another
    // seed. Only the length gives the body away.
    server_->on("GET", "/long.bin", ok_body(bytes + pattern_bytes(1024, 9)));
    done = install("long");
    EXPECT_EQ(done.code, "E-MODEL-02");
    // Unlike after a cut connection, the part is no use for a resume and must not stay.
    EXPECT_FALSE(lies_there(folder_of("long") / "download.part"));
    EXPECT_FALSE(models::is_model_installed("long"));
}

TEST_F(InstallTest, resume_after_a_cut) {
    const std::string bytes = pattern_bytes(4 * kMiB);
    publish({file_model("r", "/r.bin", bytes)});
    ScriptedAnswer cut = ok_body(bytes);
    cut.cut_after = 3 * kMiB;
    std::atomic<int> calls{0};
    auto rest = ranged(bytes);
    // The first request gets the cut answer, later ones the ranged one. The counter is atomic
    // because the server answers on a thread other than the one blocked in install. Capturing by
    // reference works since both installs end inside this test.
    server_->on("GET", "/r.bin", [&](const test_support::LoggedRequest& r) { return calls++ == 0 ? cut : rest(r); });

    Installed done = install("r");
    EXPECT_EQ(done.code, "E-MODEL-03");
    EXPECT_NE(done.message.find("(network)"), std::string::npos) << done.message;
    // The bytes received before the cut are all kept: 3 * 1048576 = 3145728, the offset that the
    // second request must ask for.
    EXPECT_EQ(size_of(folder_of("r") / "download.part"), 3 * kMiB);
    EXPECT_FALSE(lies_there(folder_of("r") / "installed.json"));

    done = install("r");
    EXPECT_TRUE(done.ok) << done.message;
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].header("Range"));
    EXPECT_EQ(requests[1].header("Range"), "bytes=3145728-");
    // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print both 4 MiB strings.
    EXPECT_TRUE(read_file(folder_of("r") / "model.onnx") == bytes);
    EXPECT_FALSE(lies_there(folder_of("r") / "download.part"));
}

TEST_F(InstallTest, what_lies_in_the_part_file_decides_the_request) {
    const std::string bytes = pattern_bytes(200 * 1024);
    struct Case {
        const char* what;
        std::string part;
        bool wrong_digest;
        std::size_t requests;
        std::optional<std::string> range;
        const char* code;  // "" for success
    };
    // The expected length is 204800. A part of that length goes straight to the digest check. One
    // of 1000 bytes asks for the rest, but the answer is a 200 with the whole body; appending it
    // would give 205800 bytes and a wrong digest. One of 204802 bytes can't be a beginning of the
    // file, so the request has no Range. A wrong digest ends the install without a second try.
    const Case cases[] = {
        {"complete part: no request", bytes, false, 0, std::nullopt, ""},
        {"200 to a range: restarts from zero", pattern_bytes(1000, 3), false, 1, "bytes=1000-", ""},
        {"part larger than expected: whole file", bytes + "xx", false, 1, std::nullopt, ""},
        {"wrong digest: part deleted", bytes, true, 0, std::nullopt, "E-MODEL-02"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        std::filesystem::remove_all(folder_of("p"), ec);
        // Requests are counted for each case, so the ones before must be forgotten.
        server_->clear_log();
        auto model = file_model("p", "/p.bin", bytes);
        // Well formed, 64 hex digits, so the entry passes as usable and fails only when the bytes
        // are compared with it.
        if (c.wrong_digest) model.file->sha256 = std::string(64, 'a');
        publish({model});
        server_->on("GET", "/p.bin", ok_body(bytes));  // 200 whatever was asked
        write_file(folder_of("p") / "download.part", c.part);

        const Installed done = install("p");
        EXPECT_EQ(done.code, c.code) << done.message;
        const auto requests = server_->requests();
        ASSERT_EQ(requests.size(), c.requests);
        if (!requests.empty()) {
            // Both sides are optional, so nullopt here demands that the header was not sent at
            // all.
            EXPECT_EQ(requests[0].header("Range"), c.range);
        }
        EXPECT_FALSE(lies_there(folder_of("p") / "download.part"));
        if (!*c.code) {
            EXPECT_TRUE(read_file(folder_of("p") / "model.onnx") == bytes);
        }
    }
}

TEST_F(InstallTest, the_network_guard_decides_before_any_lookup) {
    std::atomic<int> lookups{0};
    const auto ca = cert_dir() / "cert.pem";
    // Replaces the setup made in SetUp, so the certificate has to be added again or the loopback
    // install below would fail. The resolver counts its calls and resolves nothing, which keeps
    // the test off the real network.
    models::testing::set_download_client_setup([&lookups, ca](net::HttpClientConfig& c) {
        c.test_extra_ca_file(ca);
        c.test_resolver([&lookups](std::string_view) -> std::optional<std::vector<std::string>> {
            ++lookups;
            return std::nullopt;
        });
    });
    const std::string bytes = pattern_bytes(1000);
    auto remote = file_model("remote", "/m.bin", bytes);
    // file_model fills in a loopback address; these two models get host names instead, which would
    // need a lookup to reach.
    remote.file->url = "https://models.test/m.tar.bz2";
    auto stranger = file_model("stranger", "/m.bin", bytes);
    stranger.file->url = "https://elsewhere.test/m.bin";
    publish({remote, stranger, file_model("near", "/near.bin", bytes)});
    // Lists the address of "remote" only. "stranger" is in the catalog but not in this list, and
    // that alone has to get it refused.
    net::set_model_url_source([] { return std::vector<std::string>{"https://models.test/m.tar.bz2"}; });
    server_->on("GET", "/near.bin", ok_body(bytes));

    set_strict_offline(true);
    EXPECT_EQ(install("remote").code, "E-NET-01");
    EXPECT_FALSE(lies_there(folder_of("remote") / "download.part"));
    // A refusal after the lookup would already have told a name server which host was wanted, so
    // the count matters as much as the code.
    EXPECT_EQ(lookups.load(), 0);
    EXPECT_TRUE(install("near").ok) << "loopback still installs under strict offline";

    set_strict_offline(false);
    // Strict offline is off now, so this refusal is about the address, and it carries a different
    // code.
    EXPECT_EQ(install("stranger").code, "E-NET-02");
    EXPECT_EQ(lookups.load(), 0);
    // Settings outlive the fixture and TearDown doesn't reset them.
    storage::testing::reset_settings_cell();
}

TEST_F(InstallTest, transfer_failures_name_the_status_or_the_network) {
    const std::string bytes = pattern_bytes(1000);
    // No answer is registered for this path, and the server replies with 404.
    auto missing = file_model("missing", "/gone.bin", bytes);
    auto closed = file_model("closed", "/x.bin", bytes);
    {
        // Borrows a free port from a second server and gives it back at the end of the block, so
        // that a connection to it is refused.
        test_support::LoopbackServer idle;
        closed.file->url = "https://127.0.0.1:" + std::to_string(idle.port()) + "/x.bin";
    }  // the port is closed once it stops
    publish({missing, closed});
    Installed done = install("missing");
    EXPECT_EQ(done.code, "E-MODEL-03");
    EXPECT_NE(done.message.find("(404)"), std::string::npos) << done.message;
    done = install("closed");
    EXPECT_EQ(done.code, "E-MODEL-03");
    EXPECT_NE(done.message.find("(network)"), std::string::npos) << done.message;
}

TEST_F(InstallTest, unusable_entries_fail_before_any_request_or_folder) {
    const std::string bytes = pattern_bytes(1000);
    auto pending = file_model("pending", "/p.bin", bytes);
    // The only flaw of this entry; its address and digest are fine, which is why it gets a code of
    // its own.
    pending.runtimePending = "later";
    auto plain_http = file_model("plain", "/p.bin", bytes);
    plain_http.file->url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/p.bin";
    auto no_digest = file_model("nodigest", "/p.bin", bytes);
    no_digest.file->sha256.clear();
    // The main file is usable and only the extra one has a plain http address. It has to be
    // noticed before the main file is fetched, not when its turn comes.
    auto extra_http = file_model("extra", "/p.bin", bytes);
    extra_http.extraFiles.push_back({"http://127.0.0.1/e.onnx", sha256_hex("e"), "e.onnx", 1});
    publish({pending, plain_http, no_digest, extra_http});
    // With a good answer waiting, the zero count at the end shows that no request was made, not
    // that one failed.
    server_->on("GET", "/p.bin", ok_body(bytes));

    struct Case {
        const char* id;
        const char* code;
        const char* detail;
    };
    // The message names the model by its display name. An id that isn't in the catalog has none,
    // so the id itself appears.
    for (const Case c : {Case{"pending", "E-MODEL-04", "Name of pending"}, Case{"plain", "E-MODEL-01", "Name of plain"},
                         Case{"nodigest", "E-MODEL-01", "Name of nodigest"},
                         Case{"extra", "E-MODEL-01", "Name of extra"}, Case{"unknown", "E-MODEL-01", "unknown"}}) {
        SCOPED_TRACE(c.id);
        const Installed done = install(c.id);
        EXPECT_EQ(done.code, c.code);
        EXPECT_NE(done.message.find(c.detail), std::string::npos) << done.message;
        EXPECT_FALSE(lies_there(folder_of(c.id)));
    }
    EXPECT_EQ(server_->request_count(), 0u);
}

TEST_F(InstallTest, cancel_mid_body_keeps_the_part_for_a_resume) {
    const std::string bytes = pattern_bytes(1 * kMiB);
    publish({file_model("c", "/c.bin", bytes)});
    // 64 chunks, 15 ms apart, keep the transfer going for about a second, which leaves the
    // canceller time to strike in the middle.
    server_->on("GET", "/c.bin", ranged(bytes, 15ms));

    std::thread canceller([this] {
        // Waits for the first bytes instead of a fixed time, so the part can't be empty when the
        // cancel comes. The limit of 1000 rounds lets the join below return even if no progress is
        // ever reported.
        for (int i = 0; i < 1000; ++i) {
            for (const auto& p : progress()) {
                if (p.phase == "download" && p.received > 0) {
                    models::cancel_model_download("c");
                    return;
                }
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    Installed done = install("c");
    canceller.join();
    EXPECT_EQ(done.code, "E-MODEL-03");
    EXPECT_NE(done.message.find("(cancelled)"), std::string::npos) << done.message;
    const std::uint64_t kept = size_of(folder_of("c") / "download.part");
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, bytes.size());
    // The cancel was used up by the install it stopped and doesn't linger for the next one.
    EXPECT_FALSE(models::testing::cancel_pending("c"));

    server_->on("GET", "/c.bin", ranged(bytes));
    done = install("c");
    EXPECT_TRUE(done.ok) << done.message;
    // The resume starts at exactly the length left on disk, whatever it turned out to be in this
    // run.
    EXPECT_EQ(server_->requests().back().header("Range"), "bytes=" + std::to_string(kept) + "-");
    EXPECT_TRUE(read_file(folder_of("c") / "model.onnx") == bytes);
}

TEST_F(InstallTest, cancel_reaches_a_server_that_stopped_sending) {
    const std::string bytes = pattern_bytes(1000);
    publish({file_model("s", "/s.bin", bytes)});
    ScriptedAnswer stall;
    // The head arrives and then nothing, so no further data comes along to prompt a look at the
    // cancel flag. The transfer has to notice it while waiting.
    stall.stall_after_head = true;
    server_->on("GET", "/s.bin", stall);
    std::thread canceller([] {
        // Long enough for the task to be inside the transfer. A cancel that came before the task
        // started would be discarded, as the next test shows.
        std::this_thread::sleep_for(300ms);
        models::cancel_model_download("s");
    });
    const auto started = std::chrono::steady_clock::now();
    const Installed done = install("s");
    canceller.join();
    // Generous against the 300 ms wait, yet short enough to catch a cancel that only takes effect
    // after a timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_NE(done.message.find("(cancelled)"), std::string::npos) << done.message;
}

TEST_F(InstallTest, a_cancel_before_the_task_waits_for_it_and_is_discarded) {
    const std::string bytes = pattern_bytes(1000);
    publish({file_model("d", "/d.bin", bytes)});
    server_->on("GET", "/d.bin", ok_body(bytes));
    models::cancel_model_download("d");
    // The cancel is remembered although no download runs for this id. The install then drops it at
    // the start instead of stopping because of it, so an old cancel can't spoil a later install.
    EXPECT_TRUE(models::testing::cancel_pending("d"));
    EXPECT_FALSE(models::is_download_running("d"));
    EXPECT_TRUE(install("d").ok);
    EXPECT_FALSE(models::testing::cancel_pending("d"));
}

TEST_F(InstallTest, progress_of_an_archive_with_an_extra_file) {
    const std::string archive = make_archive(R"([{"name": "d/segmentation.onnx", "fill": 5000}])");
    const std::string extra = pattern_bytes(600 * 1024, 5);
    // The model's total covers both files, and progress is measured against this sum.
    auto model = archive_model("dia", "/dia.tar.bz2", archive, "d/", {"segmentation.onnx"},
                               archive.size() + extra.size());
    model.task = "diarization";
    model.extraFiles.push_back({server_->url("/embedding.onnx"), sha256_hex(extra), "embedding.onnx", extra.size()});
    publish({model});
    server_->on("GET", "/dia.tar.bz2", ok_body(archive));
    // 614400 bytes in 16 KiB chunks make 38 chunks, some 380 ms in all, so there is time for
    // progress events within the extra file.
    server_->on("GET", "/embedding.onnx", ranged(extra, 10ms));

    EXPECT_TRUE(install("dia").ok);
    EXPECT_EQ(names_in(folder_of("dia")),
              (std::vector<std::string>{"embedding.onnx", "installed.json", "segmentation.onnx"}));
    const auto seen = progress();
    ASSERT_GE(seen.size(), 6u);
    std::uint64_t last = 0;
    bool extracted = false;
    std::size_t extra_downloads = 0;
    for (const auto& p : seen) {
        EXPECT_LE(p.received, model.sizeBytes);
        // One count runs across both files: it must not fall back to zero when the extra file
        // begins.
        EXPECT_GE(p.received, last) << p.phase;
        last = p.received;
        if (extracted && p.phase == "download") {
            ++extra_downloads;
            // After extraction, a download event belongs to the extra file, and its count starts
            // on top of the whole archive.
            EXPECT_GT(p.received, archive.size());
        }
        extracted = extracted || p.phase == "extract";
    }
    EXPECT_GT(extra_downloads, 0u) << "the throttled extra file reports while it arrives";
    EXPECT_EQ(seen.back().phase, "done");

    // Present already: skipped, but its size still counts.
    std::filesystem::remove(folder_of("dia") / "installed.json");
    server_->clear_log();
    clear_events();
    write_file(folder_of("dia") / "download.part", archive);
    EXPECT_TRUE(install("dia").ok);
    EXPECT_EQ(server_->request_count(), 0u);
    const auto again = progress();
    ASSERT_FALSE(again.empty());
    // The skipped file's bytes are in both numbers; otherwise the count would stop at the
    // archive's length, short of the total.
    EXPECT_EQ(again.back(), (models::ModelProgress{"dia", "done", model.sizeBytes, model.sizeBytes}));
}

TEST(DownloadTrayText, sums_every_download) {
    using P = models::ModelProgress;
    struct Case {
        std::vector<P> downloads;
        std::optional<std::string> text;
    };
    // Bytes are summed before dividing: 50 of 100 and 0 of 300 give 50 / 400 = 12.5, shown as 12,
    // where averaging the two percentages would give 25. A total of 0 gives no text, which avoids
    // a division by zero. 400 of 400 shows 99, because verifying and extracting still go on.
    const Case cases[] = {
        {{}, std::nullopt},
        {{P{"a", "download", 0, 0}}, std::nullopt},
        {{P{"a", "download", 42, 100}}, "\xE2\x86\x93 42 %"},
        {{P{"a", "download", 50, 100}, P{"b", "download", 0, 300}}, "\xE2\x86\x93 12 %"},
        {{P{"a", "verify", 100, 100}, P{"b", "extract", 300, 300}}, "\xE2\x86\x93 99 %"},
    };
    for (const Case& c : cases) EXPECT_EQ(models::download_tray_text(c.downloads), c.text);
}

TEST_F(InstallTest, two_downloads_share_one_tray_text) {
    const std::string a = pattern_bytes(kMiB, 1);
    const std::string b = pattern_bytes(kMiB, 2);
    publish({file_model("ta", "/ta.bin", a), file_model("tb", "/tb.bin", b)});
    server_->on("GET", "/ta.bin", ranged(a, 10ms));
    server_->on("GET", "/tb.bin", ranged(b, 10ms));
    // Each text with the registry's total when it was sent: both are registered
    // before either task runs, so the first texts sum over both.
    std::mutex seen_mutex;
    std::vector<std::uint64_t> totals;
    // Takes the place of the fixture's sink but still fills tray_, so tray() works as before. The
    // two mutexes are held one after the other, never together.
    models::set_tray_download_sink([&](const std::optional<std::string>& text) {
        std::uint64_t total = 0;
        for (const auto& d : models::list_downloads()) total += d.total;
        {
            std::lock_guard lock(seen_mutex);
            totals.push_back(total);
        }
        std::lock_guard lock(tray_mutex_);
        tray_.push_back(text);
    });
    models::start_model_install("ta");
    models::start_model_install("tb");
    // A start registers its download before it returns. Each body takes 64 chunks at 10 ms, so the
    // first is still under way when this line counts them.
    EXPECT_EQ(models::list_downloads().size(), 2u);
    // Must come before the locals go out of scope, since the sink writes to them from the task
    // threads.
    join_tasks();
    EXPECT_TRUE(models::is_model_installed("ta"));
    EXPECT_TRUE(models::is_model_installed("tb"));
    const auto texts = tray();
    ASSERT_GE(texts.size(), 2u);
    // The last message is the empty one that clears the tray, sent once no download is left.
    EXPECT_EQ(texts.back(), std::nullopt);
    for (std::size_t i = 1; i < texts.size(); ++i) EXPECT_NE(texts[i], texts[i - 1]) << "sent only on a change";
    // Every text but the last is a percentage.
    for (std::size_t i = 0; i + 1 < texts.size(); ++i) {
        ASSERT_TRUE(texts[i]);
        EXPECT_TRUE(texts[i]->starts_with("\xE2\x86\x93 ") && texts[i]->ends_with(" %")) << *texts[i];
    }
    EXPECT_EQ(models::tray_download_text(), std::nullopt);
    std::lock_guard lock(seen_mutex);
    // 2 * 1048576 = 2097152. One such total is enough, as texts sent while a single download is
    // registered see only half of it.
    EXPECT_NE(std::find(totals.begin(), totals.end(), a.size() + b.size()), totals.end())
        << "a text summed over both downloads";
}

TEST_F(InstallTest, two_starts_at_once_make_one_transfer) {
    const std::string bytes = pattern_bytes(300 * 1024);
    publish({file_model("once", "/once.bin", bytes)});
    server_->on("GET", "/once.bin", ranged(bytes, 5ms));
    // Two threads, so that both calls can find the model neither installed nor running unless the
    // check and the registration are one step.
    std::thread first([] { models::start_model_install("once"); });
    std::thread second([] { models::start_model_install("once"); });
    first.join();
    second.join();
    // 19 chunks at 5 ms keep the transfer alive for roughly 95 ms after the starts have returned.
    EXPECT_TRUE(models::is_download_running("once"));
    join_tasks();
    EXPECT_EQ(server_->request_count(), 1u);
    // The losing start is silent: it sends no result of its own, neither success nor failure.
    EXPECT_EQ(count_events("model-installed"), 1u);
    EXPECT_TRUE(models::is_model_installed("once"));
    // Installed now: a further start does nothing at all.
    clear_events();
    models::start_model_install("once");
    join_tasks();
    EXPECT_TRUE(events().empty());
}

TEST_F(InstallTest, a_task_that_finds_its_model_installed_only_reports_success) {
    const std::string bytes = pattern_bytes(1000);
    publish({file_model("i", "/i.bin", bytes)});
    // The presence of the marker is what counts; "{}" has neither id nor version and is accepted.
    write_file(folder_of("i") / "installed.json", "{}");
    EXPECT_TRUE(install("i").ok);
    // Only the result is sent, with no progress before it.
    EXPECT_EQ(events().size(), 1u);
    // The model file is missing and is not fetched: the task trusts the marker and leaves the
    // folder as it found it.
    EXPECT_EQ(names_in(folder_of("i")), std::vector<std::string>{"installed.json"});
}

}  // namespace
}  // namespace dovar::models_test
