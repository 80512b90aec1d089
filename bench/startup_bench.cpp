// Cold start of dovar-voice on an X server of its own: process start, main
// window mapped, first page painted and first frame with the window's
// content (the page reports both through the bridge), five runs, each on an
// empty data folder and cache. The program
// writes its start-up marks to the file DOVAR_STARTUP_TRACE names; the
// marks of the median run are printed as the profile of the start. Other
// builds of the program given as arguments take turns with this one.
//
// Runs itself again inside tests/shell/gtk/run_gtk_tests.sh (Xvfb, a private
// D-Bus session and keyring, a temporary HOME), as the GTK checks do.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kRuns = 5;
constexpr auto kRunTimeout = std::chrono::seconds(60);

long long monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

struct Mark {
    long long ns = 0;
    std::string what;
};

std::vector<Mark> read_marks(const fs::path& trace) {
    std::vector<Mark> marks;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        Mark m;
        if (!(fields >> m.ns)) continue;
        std::getline(fields >> std::ws, m.what);
        marks.push_back(std::move(m));
    }
    return marks;
}

std::optional<long long> mark_at(const std::vector<Mark>& marks, std::string_view what) {
    for (const Mark& m : marks) {
        if (m.what == what) return m.ns;
    }
    return std::nullopt;
}

struct Run {
    bool ok = false;
    double mapped_ms = 0;
    double painted_ms = 0;
    double shown_ms = 0;  // the first frame with the window's content
    long long started_ns = 0;
    std::vector<Mark> marks;
};

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Ends the program as the desktop does and waits for it, at most 30 s.
void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Run run_once(const fs::path& program, const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path trace = folder / "trace";
    // The program's own HOME: no data folder, no WebKit cache from an earlier run.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view v(*e);
        if (v.starts_with("HOME=") || v.starts_with("XDG_DATA_HOME=") || v.starts_with("XDG_CACHE_HOME=") ||
            v.starts_with("XDG_CONFIG_HOME=") || v.starts_with("DOVAR_STARTUP_TRACE=")) {
            continue;
        }
        env.emplace_back(v);
    }
    env.push_back("HOME=" + folder.string());
    env.push_back("XDG_DATA_HOME=" + (folder / ".local/share").string());
    env.push_back("XDG_CACHE_HOME=" + (folder / ".cache").string());
    env.push_back("XDG_CONFIG_HOME=" + (folder / ".config").string());
    env.push_back("DOVAR_STARTUP_TRACE=" + trace.string());

    Run run;
    run.started_ns = monotonic_ns();
    const pid_t pid = spawn({program.string()}, env, folder / "app.log");
    if (pid < 0) return run;
    const auto until = std::chrono::steady_clock::now() + kRunTimeout;
    while (std::chrono::steady_clock::now() < until) {
        run.marks = read_marks(trace);
        const auto mapped = mark_at(run.marks, "mapped main");
        const auto painted = mark_at(run.marks, "painted main");
        const auto shown = mark_at(run.marks, "shown main");
        // A build that does not report its content is given 3 s after the first paint.
        if (mapped && painted && (shown || monotonic_ns() - *painted > 3'000'000'000LL)) {
            run.ok = true;
            run.mapped_ms = static_cast<double>(*mapped - run.started_ns) / 1e6;
            run.painted_ms = static_cast<double>(*painted - run.started_ns) / 1e6;
            run.shown_ms = shown ? static_cast<double>(*shown - run.started_ns) / 1e6 : std::nan("");
            break;
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            std::fprintf(stderr, "dovar-voice ended before its first paint; see %s\n", (folder / "app.log").c_str());
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop(pid);
    return run;
}

double median(std::vector<double> values) {
    if (values.empty()) return std::nan("");
    std::ranges::sort(values);
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Each mark of the median run, with the median over all runs of its time
// from process start: a single run on a busy machine is too noisy to read.
void print_profile(const std::vector<Run>& runs) {
    std::vector<double> painted;
    for (const Run& r : runs) painted.push_back(r.painted_ms);
    const double middle = median(painted);
    const Run& profile =
        *std::ranges::min_element(runs, {}, [&](const Run& r) { return std::abs(r.painted_ms - middle); });
    std::printf("marks (ms from process start: median of the runs that have it, and in the run painted at %.1f ms):\n",
                profile.painted_ms);
    double before = 0;
    for (const Mark& m : profile.marks) {
        std::vector<double> at;
        for (const Run& r : runs) {
            if (const auto ns = mark_at(r.marks, m.what)) at.push_back(static_cast<double>(*ns - r.started_ns) / 1e6);
        }
        const double med = median(at);
        std::printf("  %8.1f %+8.1f  %8.1f  %s\n", med, med - before,
                    static_cast<double>(m.ns - profile.started_ns) / 1e6, m.what.c_str());
        before = med;
    }
}

// Several programs (an earlier build beside this one) take turns run by run,
// so that a busy machine slows them alike.
int measure(const std::vector<fs::path>& programs) {
    const fs::path base = fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/tmp") / "startup-bench";
    std::vector<std::vector<Run>> runs(programs.size());
    for (int i = 0; i < kRuns; ++i) {
        for (std::size_t p = 0; p < programs.size(); ++p) {
            Run run = run_once(programs[p], base / ("run" + std::to_string(i)));
            if (!run.ok) {
                std::fprintf(stderr, "%s run %d: no first paint within %lld s\n", programs[p].c_str(), i + 1,
                             static_cast<long long>(kRunTimeout.count()));
                return 1;
            }
            std::printf("run %d of %s: main window mapped %7.1f ms, first page painted %7.1f ms, content shown %7.1f ms\n",
                        i + 1, programs[p].c_str(), run.mapped_ms, run.painted_ms, run.shown_ms);
            runs[p].push_back(std::move(run));
        }
    }
    double load[3] = {0, 0, 0};
    const int loads = ::getloadavg(load, 3);
    for (std::size_t p = 0; p < programs.size(); ++p) {
        std::vector<double> mapped, painted, shown;
        for (const Run& r : runs[p]) {
            mapped.push_back(r.mapped_ms);
            painted.push_back(r.painted_ms);
            if (!std::isnan(r.shown_ms)) shown.push_back(r.shown_ms);
        }
        std::printf("%s, median of %d: mapped %.1f ms, first paint %.1f ms (target 500 ms), content shown %.1f ms; "
                    "load %.2f %.2f %.2f\n",
                    programs[p].c_str(), kRuns, median(mapped), median(painted), shown.empty() ? std::nan("") : median(shown), loads > 0 ? load[0] : 0.0,
                    loads > 1 ? load[1] : 0.0, loads > 2 ? load[2] : 0.0);
        print_profile(runs[p]);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path program = DOVAR_VOICE_PROGRAM;
    if (std::getenv("GTK_TESTS_INNER") == nullptr) {
        // Once more inside the X server, D-Bus session and keyring of the GTK checks.
        const std::string runner = DOVAR_GTK_RUNNER;
        const std::string self = fs::canonical("/proc/self/exe").string();
        std::vector<char*> args{const_cast<char*>(runner.c_str()), const_cast<char*>(self.c_str())};
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execv(runner.c_str(), args.data());
        std::perror("startup_bench: run_gtk_tests.sh");
        return 1;
    }
    // Other builds of the program to compare, given as arguments.
    std::vector<fs::path> programs{program};
    for (int i = 1; i < argc; ++i) programs.emplace_back(argv[i]);
    for (const fs::path& p : programs) {
        if (!fs::exists(p)) {
            std::fprintf(stderr, "startup_bench: %s is missing\n", p.c_str());
            return 1;
        }
    }
    return measure(programs);
}
