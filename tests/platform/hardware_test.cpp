/*
 * Exercises hardware probing and device description against a temporary folder that stands in for
 * the file system root. Each fixture test writes the few files it needs below that folder, hands
 * the folder over in a FactSources, and compares what comes back. Parsing, rounding and text
 * cleaning are checked directly, without files. The description used by the program is also kept
 * process-wide, so the fixture resets it after each test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dovar/common/json.hpp"
#include "dovar/platform/hardware.hpp"
#include "dovar/platform/system_facts.hpp"

namespace dovar::platform {
namespace {

namespace fs = std::filesystem;

// A fixture root with the files the probes read.
class system_facts_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X in place, so it needs a writable buffer, and root_ is taken
        // from that buffer only after the call has succeeded.
        std::string tmpl = (fs::temp_directory_path() / "dovar-facts-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        // The kept description outlives a test; without the reset a later test could be answered
        // from this test's folder and callbacks.
        testing::reset_device_description();
        std::error_code ec;
        // The error_code form keeps a failed deletion from throwing out of the teardown.
        fs::remove_all(root_, ec);
    }
    void put(std::string_view absolute, std::string_view text) {
        // Joining a path with an absolute one yields the absolute one alone, so "/proc/cpuinfo"
        // must lose its leading slash or the write would go to the real /proc.
        const fs::path p = root_ / fs::path(absolute).relative_path();
        fs::create_directories(p.parent_path());
        // Opening truncates, so a second put() to the same path replaces the text. The temporary
        // stream closes at the end of the statement, before a probe can read the file.
        std::ofstream(p, std::ios::binary) << text;
    }
    FactSources sources(std::optional<std::string> host = std::nullopt) {
        FactSources s;
        s.root = root_;
        s.data_folder = root_;
        // The name is captured by copy because the callback is called after this function has
        // returned.
        s.host_name = [host] { return host; };
        return s;
    }

    fs::path root_;
};

// Two processors with different names, so a parser that takes the last match gives a visibly
// different answer.
constexpr std::string_view kCpuinfo =
    "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) Processor\nflags\t\t: fpu\n\n"
    "processor\t: 1\nmodel name\t: Some Other Chip\n\n";

TEST(system_facts_hardware, memory_rounds_to_one_decimal_half_away_from_zero) {
    // 17,179,869,184 is 16 × 2^30, and 8,053,063,680 is 7.5 × 2^30: the unit is the binary
    // gigabyte.
    EXPECT_EQ(gib_one_decimal(17'179'869'184), 16.0);
    EXPECT_EQ(gib_one_decimal(8'053'063'680), 7.5);
    EXPECT_EQ(gib_one_decimal(0), 0.0);
    // 0.05 GiB exactly is a half: up, not to even.
    EXPECT_EQ(gib_one_decimal(53'687'091 + 1), 0.1);
    // The step between 0.0 and 0.1 lies at 53,687,091.2 bytes; a thousand bytes less falls under
    // it and rounds down.
    EXPECT_EQ(gib_one_decimal(53'687'091 - 1000), 0.0);
}

TEST(system_facts_hardware, cpu_is_the_first_processors_model_name) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {kCpuinfo, "Intel(R) Core(TM) Processor"},
        {"\nprocessor : 0\nmodel name :   AMD Ryzen 7  \n", "AMD Ryzen 7"},
        // The first block has none: a later processor's name is not taken.
        {"processor\t: 0\nBogoMIPS\t: 50.00\n\nprocessor\t: 1\nmodel name\t: X\n", ""},
        {"model name\t: Last line without newline", "Last line without newline"},
        {"model names\t: not the key\n", ""},
        {"", ""},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(cpuinfo_model_name(text), expected) << text;
    EXPECT_EQ(hardware_class_of("Intel(R) Core(TM) Processor"), "x86-cpu") << "never \"apple-pro\"";
    EXPECT_EQ(hardware_class_of(""), "x86-cpu");
}

TEST_F(system_facts_fixture, probe_reads_the_fixture_and_the_counters) {
    put("/proc/cpuinfo", kCpuinfo);
    FactSources s = sources();
    s.cores = [] { return std::uint64_t{0}; };
    s.memory_bytes = [] { return std::uint64_t{8'053'063'680}; };
    // Cores and memory come from the injected counters, but free disk space is measured on the
    // real file system behind the data folder, so it can only be checked for being positive.
    const Hardware h = probe_hardware(s);
    EXPECT_EQ(h.os, "linux");
    EXPECT_EQ(h.arch, machine_arch());
    EXPECT_EQ(h.cpu, "Intel(R) Core(TM) Processor");
    EXPECT_EQ(h.cores, 1u) << "0 cores reads as 1";
    EXPECT_EQ(h.ram_gb, 7.5);
    EXPECT_GT(h.free_disk_gb, 0.0);
    EXPECT_EQ(h.hardware_class, "x86-cpu");
    EXPECT_EQ(h.acceleration, "cpu");

    // Without a cpuinfo file the cpu is empty, nothing else changes.
    fs::remove(root_ / "proc/cpuinfo");
    // The second probe sees the deletion, which shows that the file is read again on each call.
    EXPECT_EQ(probe_hardware(s).cpu, "");

    // The values follow the field order of Hardware. In the JSON the names change to camel case,
    // hardware_class becomes "class", and 16.0 keeps its decimal.
    const std::string json = json::to_json(Hardware{"linux", "x86_64", "C", 4, 16.0, 7.5, "x86-cpu", "cpu"});
    EXPECT_EQ(json, R"({"os":"linux","arch":"x86_64","cpu":"C","cores":4,"ramGb":16.0,"freeDiskGb":7.5,)"
                    R"("class":"x86-cpu","acceleration":"cpu"})");
}

TEST_F(system_facts_fixture, a_data_folder_not_yet_created_is_measured_at_its_parent) {
    const fs::path missing = root_ / "not" / "yet" / "dovar";
    // All three last parts of the path are missing, so the search has to climb more than one
    // level.
    EXPECT_EQ(nearest_existing_folder(missing), root_);
    EXPECT_EQ(nearest_existing_folder(root_), root_);
    EXPECT_GT(free_disk_bytes(missing), 0u);
    FactSources s = sources();
    s.data_folder = missing;
    EXPECT_GT(probe_hardware(s).free_disk_gb, 0.0);
}

TEST(system_facts_hardware, clean_text_removes_controls_before_cutting) {
    std::string name;
    for (int i = 0; i < 100; ++i) name.push_back(static_cast<char>('a' + i % 26));
    // The 106 bytes are 100 letters, four one-byte controls and the two-byte UTF-8 form of the
    // control U+0085.
    std::string dirty = "\x01\t" + name.substr(0, 50) + "\n\x7f" + "\xc2\x85" + name.substr(50);
    EXPECT_EQ(dirty.size(), 106u);
    // Cutting first would let the five controls use up places and leave 75 letters instead of 80.
    const std::string cleaned = clean_text(dirty, 80);
    EXPECT_EQ(cleaned, name.substr(0, 80));
    // Characters, not bytes: an umlaut counts once and is never split.
    EXPECT_EQ(clean_text("\xc3\xa4\xc3\xb6\xc3\xbc", 2), "\xc3\xa4\xc3\xb6");
    EXPECT_EQ(clean_text("", 80), "");
}

TEST_F(system_facts_fixture, device_name_model_and_version) {
    // The wanted key is on the second line and its value is quoted: the double quotes go, the
    // apostrophe stays.
    put("/etc/machine-info", "ICON_NAME=computer\nPRETTY_HOSTNAME=\"Anna's Laptop\"\n");
    put("/sys/class/dmi/id/product_name", "ThinkPad X1\n");
    put("/proc/cpuinfo", kCpuinfo);
    put("/etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n");
    DeviceDescription d = compute_device_description(sources("host-1"));
    EXPECT_EQ(d.name, "Anna's Laptop");
    EXPECT_EQ(d.model, "ThinkPad X1, Intel(R) Core(TM) Processor");
    EXPECT_EQ(d.os_version, "12");
    EXPECT_EQ(d.os, "linux");

    // Without a pretty name the host name; without DMI the cpu alone.
    put("/etc/machine-info", "PRETTY_HOSTNAME=\n");
    fs::remove(root_ / "sys/class/dmi/id/product_name");
    d = compute_device_description(sources("host-1"));
    EXPECT_EQ(d.name, "host-1");
    EXPECT_EQ(d.model, "Intel(R) Core(TM) Processor");

    // Nothing at all.
    fs::remove_all(root_ / "etc");
    fs::remove_all(root_ / "proc");
    d = compute_device_description(sources(std::nullopt));
    // The name has a fixed last resort and is never absent here, while model and version are
    // reported as absent.
    EXPECT_EQ(d.name, "Dovar Ziror");
    EXPECT_EQ(d.model, std::nullopt);
    EXPECT_EQ(d.os_version, std::nullopt);
}

TEST_F(system_facts_fixture, device_names_are_cleaned_and_bad_host_names_skipped) {
    // One of the 100 characters is a control, so 99 remain after cleaning and the cut to 80 still
    // applies.
    std::string long_name(100, 'x');
    long_name[10] = '\x07';
    put("/etc/machine-info", "PRETTY_HOSTNAME=" + long_name + "\n");
    EXPECT_EQ(compute_device_description(sources()).name, std::string(80, 'x'));

    fs::remove(root_ / "etc/machine-info");
    EXPECT_EQ(compute_device_description(sources("  ")).name, "Dovar Ziror") << "blank";
    EXPECT_EQ(compute_device_description(sources("bad\xff")).name, "Dovar Ziror") << "not UTF-8";
    EXPECT_EQ(compute_device_description(sources(" box ")).name, " box ") << "used untrimmed";

    put("/usr/lib/os-release", "VERSION_ID=13\n");
    EXPECT_EQ(compute_device_description(sources()).os_version, "13") << "no /etc/os-release";
    // Once /etc/os-release exists it wins over the copy in /usr/lib, and its 50 digits are cut to
    // 40.
    put("/etc/os-release", "VERSION_ID=" + std::string(50, '1') + "\n");
    EXPECT_EQ(compute_device_description(sources()).os_version, std::string(40, '1'));
}

TEST_F(system_facts_fixture, concurrent_first_callers_get_one_value) {
    std::atomic<int> computed{0};
    FactSources s = sources();
    // Each call would produce another name, and the pause keeps the first computation open while
    // the other threads arrive.
    s.host_name = [&computed]() -> std::optional<std::string> {
        const int n = ++computed;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return "host-" + std::to_string(n);
    };
    // Makes describe_device() start afresh from these sources. They refer to the local counter, so
    // the reset in TearDown must follow before anything asks again.
    testing::reset_device_description(s);
    // The slots exist before the threads start and each thread writes its own, so no lock is
    // needed; the joins come before the reads.
    std::vector<DeviceDescription> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = describe_device(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(computed.load(), 1);
    for (const auto& d : seen) EXPECT_EQ(d.name, "host-1");
    EXPECT_EQ(describe_device().name, "host-1") << "kept";
}

}  // namespace
}  // namespace dovar::platform
