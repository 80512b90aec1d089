/*
 * Forks and executes a program, then collects what it prints in one buffer: next_line cuts
 * complete lines off that buffer, and wait_for calls it until a line has the wanted prefix. A line
 * handed out or skipped is gone for later calls, so a test has to wait for lines in the order they
 * are printed. Destroying the object ends the program.
 */
#pragma once
// A helper program started by a test, with its standard input and output on
// pipes: the test writes commands and waits for the lines it prints.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace dovar::test {

class ChildProcess {
public:
    explicit ChildProcess(std::vector<std::string> argv) {
        std::vector<char*> args;  // made before the fork: the child only execs
        for (auto& a : argv) args.push_back(a.data());
        // execv finds the end of the argument list by this null pointer.
        args.push_back(nullptr);
        int in[2];
        int out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            close(in[0]);
            close(in[1]);
            close(out[0]);
            close(out[1]);
            execv(args[0], args.data());
            // Reached only when execv fails. _exit leaves out the exit handlers and unflushed
            // output that the child copied from the test program.
            _exit(127);
        }
        // The parent gives up the child's ends. If it kept out[1] open, read would not report end
        // of file after the program exits.
        close(in[0]);
        close(out[1]);
        to_child_ = in[1];
        from_child_ = out[0];
    }
    ~ChildProcess() {
        if (to_child_ >= 0) close(to_child_);
        if (from_child_ >= 0) close(from_child_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            // Reaps the child, so that no zombie process stays behind.
            waitpid(pid_, &status, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    void send(const std::string& line) {
        const std::string text = line + "\n";
        (void)!write(to_child_, text.data(), text.size());
    }

    // The next line, or none when nothing complete arrives in time.
    std::optional<std::string> next_line(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // The buffer is searched before the clock is read, so a line that has already arrived
            // is returned even with a timeout of zero.
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd fd{from_child_, POLLIN, 0};
            if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t n = read(from_child_, chunk, sizeof chunk);
            // Zero means the program closed its output. An unfinished last line stays in the
            // buffer and is not returned.
            if (n <= 0) return std::nullopt;
            // One read may bring several lines or part of one: "ready\ntext: a" yields "ready" now
            // and keeps "text: a" until its newline comes.
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Skips lines until one starts with the prefix; returns the whole line.
    std::optional<std::string> wait_for(const std::string& prefix, std::chrono::milliseconds timeout) {
        // One deadline covers all skipped lines, so a talkative program cannot stretch the wait.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto line = next_line(left);
            if (!line) return std::nullopt;
            if (line->starts_with(prefix)) return line;
        }
    }

private:
    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string buffer_;
};

}  // namespace dovar::test
