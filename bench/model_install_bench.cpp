// Model installation against a TLS server on 127.0.0.1 in the same run:
// a 512 MiB single-file install against a bare libcurl download to disk plus
// an OpenSSL SHA-256 pass; unpacking a 512 MiB archive against a bare
// libarchive extraction of the same keep name; and how much the peak
// resident size grows while a 512 MiB entry is unpacked (counter
// "rss_growth_mib", which must stay below 64).

#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_data_folder.h"
#include "dovar/models/archive.hpp"
#include "dovar/models/catalog.hpp"
#include "dovar/models/install.hpp"
#include "dovar/models/install_testing.hpp"
#include "loopback_server.h"

namespace {

using namespace dovar;
// Comes to 536,870,912 bytes. The payload, the archive entry, the catalog entry and the unpack
// limit all take their size from here, so every byte rate rests on the same amount. The archive is
// kept on disk under a fixed name and reused, so a new value also needs that file deleted.
constexpr std::size_t kSize = 512u << 20;

// Writes the high half of each byte first, in lower case: 0xC6 becomes "c6". Digests are compared
// as text, so both sides must come from the same spelling.
std::string hex(const unsigned char* d, unsigned n) {
    static constexpr char k[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out.push_back(k[d[i] >> 4]);
        out.push_back(k[d[i] & 15]);
    }
    return out;
}

// Reads the file back in blocks of 1 MiB, so the download benchmark pays for a second pass over
// the data. The loop ends at end of file and also on a read error; the digest then covers just the
// bytes read until there.
std::string file_sha256(const std::filesystem::path& path) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 20);
    const int fd = ::open(path.c_str(), O_RDONLY);
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) EVP_DigestUpdate(ctx, buf.data(), std::size_t(n));
    ::close(fd);
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx, d, &n);
    EVP_MD_CTX_free(ctx);
    return hex(d, n);
}

// A linear congruential generator with a fixed seed, so the bytes are the same in every run.
// Unsigned arithmetic wraps at 32 bits by design, and bits 16 to 23 are taken because the low bits
// of such a generator repeat quickly. The first step gives x = 0x41C67EA6, hence the first byte
// 0xC6.
std::string payload() {
    std::string s(kSize, '\0');
    unsigned x = 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// State shared by all benchmarks here. Members are destroyed in reverse order, so the server goes
// before the data folder that holds its certificate and key.
struct Site {
    std::filesystem::path root;
    std::unique_ptr<bench_support::BenchDataFolder> data;
    std::unique_ptr<test_support::LoopbackServer> server;
    // Stays empty until serve_payload() has run, which uses that as its "already done" mark.
    std::string body;
    std::string sha;
    std::filesystem::path archive;  // 512 MiB entry "p/model.bin", bzip2 tar
};

// Built on the first call and then shared. The certificate has to be made before the server, which
// is given the paths of both PEM files.
Site& site() {
    static Site s = [] {
        Site s;
        s.data = std::make_unique<bench_support::BenchDataFolder>("dovar-install-bench", std::initializer_list<std::string_view>{"modelle"});
        s.root = s.data->root();
        test_support::make_test_certificate(s.root.string());
        s.server = std::make_unique<test_support::LoopbackServer>(test_support::LoopbackServerOptions{
            "127.0.0.1", (s.root / "cert.pem").string(), (s.root / "key.pem").string()});
        const auto ca = s.root / "cert.pem";
        // The path is captured by value, because the stored callback is used long after this
        // initializer has returned.
        models::testing::set_download_client_setup([ca](net::HttpClientConfig& c) { c.test_extra_ca_file(ca); });
        return s;
    }();
    return s;
}

// Made once per build folder: compressing 512 MiB takes a while.
const std::filesystem::path& archive_file() {
    static const std::filesystem::path path = [] {
        const std::filesystem::path p = std::filesystem::path(DOVAR_BENCH_FIXTURES) / "model_install_512m.tar.bz2";
        if (std::filesystem::exists(p)) return p;
        std::filesystem::create_directories(p.parent_path());
        archive* a = archive_write_new();
        archive_write_add_filter_bzip2(a);
        archive_write_set_format_pax_restricted(a);
        // Written under a temporary name and renamed once closed, so that an interrupted run
        // leaves nothing under the final name that the exists() test above would accept.
        archive_write_open_filename(a, (p.string() + ".tmp").c_str());
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, "p/model.bin");
        archive_entry_set_size(e, kSize);
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_write_header(a, e);
        std::string block(1 << 20, '\0');
        // The text is 14 characters long, its last space included, so i % 14 never reaches the
        // terminator. The repetition makes the archive compress very well.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>("model weights "[i % 14]);
        // 512 blocks of 1 MiB add up to exactly the size declared in the header.
        for (std::size_t done = 0; done < kSize; done += block.size()) archive_write_data(a, block.data(), block.size());
        archive_entry_free(e);
        archive_write_close(a);
        archive_write_free(a);
        std::filesystem::rename(p.string() + ".tmp", p);
        return p;
    }();
    return path;
}

// Linux reports this in KiB, and it is a high-water mark: it never falls when memory is freed.
long peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Each call starts from an empty folder, so no round finds the files of the one before. The prefix
// "p/" and the keep name "model.bin" together name the archive's one entry.
void unpack_once(const std::filesystem::path& folder) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::vector<std::string> keep{"model.bin"};
    models::UnpackRequest r{archive_file(), folder, "p/", keep, models::archive_entry_limit(kSize)};
    if (!models::unpack_model_archive(r)) std::abort();
}

// First, before anything else raises the peak.
void BM_UnpackPeakRss(benchmark::State& state) {
    // The site and the archive are set up before the first reading, so what they add to the peak
    // is not charged to the unpacking.
    site();
    archive_file();
    const long before = peak_rss_kib();
    for (auto _ : state) unpack_once(site().root / "rss");
    state.counters["rss_growth_mib"] = double(peak_rss_kib() - before) / 1024.0;
}
// One iteration is enough, since a peak that has been reached does not rise again for the same
// work. Benchmarks run in the order they are registered, so this one must stay above the others.
BENCHMARK(BM_UnpackPeakRss)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Unpack(benchmark::State& state) {
    for (auto _ : state) unpack_once(site().root / "unpack");
    state.SetBytesProcessed(std::int64_t(state.iterations() * kSize));
}
BENCHMARK(BM_Unpack)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareLibarchive(benchmark::State& state) {
    const auto folder = site().root / "bare-unpack";
    for (auto _ : state) {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        archive* a = archive_read_new();
        archive_read_support_filter_bzip2(a);
        archive_read_support_format_tar(a);
        archive_read_open_filename(a, archive_file().c_str(), 8192);
        archive_entry* e = nullptr;
        while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
            // An entry that is passed over has its data skipped by the next header call.
            if (std::string_view(archive_entry_pathname(e)) != "p/model.bin") continue;
            const int fd = ::open((folder / "model.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            archive_read_data_into_fd(a, fd);
            ::close(fd);
        }
        archive_read_free(a);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * kSize));
}
BENCHMARK(BM_BareLibarchive)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Called by both download benchmarks; the second call returns at once. The 512 MiB body stays in
// memory from here on, which is why it is not made in site(), where it would come before the peak
// measurement.
void serve_payload() {
    Site& s = site();
    if (!s.body.empty()) return;
    s.body = payload();
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(s.body.data(), s.body.size(), d, &n, EVP_sha256(), nullptr);
    s.sha = hex(d, n);
    test_support::ScriptedAnswer a;
    a.body = s.body;
    s.server->on("GET", "/m.bin", a);
}

void BM_InstallSingleFile(benchmark::State& state) {
    serve_payload();
    models::CatalogModel m;
    m.id = "bench";
    m.task = "asr";
    m.name = "Bench";
    m.sizeBytes = kSize;
    m.file = models::SingleFile{site().server->url("/m.bin"), site().sha, "model.bin", kSize};
    models::publish_model_catalog({m});
    // Runs the task on the calling thread, so the work is inside the timed loop and finished
    // before the check that follows.
    models::set_install_runner([](std::function<void()> task) { task(); });
    for (auto _ : state) {
        // Removes the result of the previous round, so that each round installs afresh.
        std::filesystem::remove_all(models::model_folder("bench"));
        models::install_model("bench");
        if (!models::is_model_installed("bench")) state.SkipWithError("the install failed");
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * kSize));
}
BENCHMARK(BM_InstallSingleFile)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// libcurl aborts the transfer when the callback returns another number than it was offered, so a
// short or failed write ends the download.
std::size_t to_fd(char* data, std::size_t size, std::size_t count, void* fd) {
    return std::size_t(::write(*static_cast<int*>(fd), data, size * count));
}

void BM_BareCurlThenSha(benchmark::State& state) {
    serve_payload();
    const auto file = site().root / "bare.bin";
    const std::string ca = (site().root / "cert.pem").string();
    for (auto _ : state) {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        CURL* c = curl_easy_init();
        // libcurl copies string options, so the temporary URL may go at the end of this line.
        curl_easy_setopt(c, CURLOPT_URL, site().server->url("/m.bin").c_str());
        curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, to_fd);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &fd);
        curl_easy_perform(c);
        curl_easy_cleanup(c);
        ::close(fd);
        // Also stands for the check of the transfer itself: an incomplete download gives another
        // digest.
        if (file_sha256(file) != site().sha) state.SkipWithError("digest");
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * kSize));
}
BENCHMARK(BM_BareCurlThenSha)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
