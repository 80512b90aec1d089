#pragma once
// 50,000 Markdown files in 500 folders of 100, under 10 folders of 50, in a
// fresh temporary folder that goes with the object. Each note holds what
// `text` gives for its number; an empty text leaves the file empty.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

struct NoteTree {
    std::filesystem::path root;
    NoteTree(const char* name, std::string (*text)(int)) {
        std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
        if (::mkdtemp(tmpl.data()) == nullptr) return;
        root = tmpl;
        for (int a = 0; a < 10; ++a) {
            for (int b = 0; b < 50; ++b) {
                const auto dir = root / ("top" + std::to_string(a)) / ("sub" + std::to_string(b));
                std::filesystem::create_directories(dir);
                for (int f = 0; f < 100; ++f) {
                    const auto p = dir / ("note" + std::to_string(f) + ".md");
                    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0600);
                    if (fd < 0) continue;
                    const std::string content = text(f);
                    if (!content.empty()) (void)!::write(fd, content.data(), content.size());
                    ::close(fd);
                }
            }
        }
    }
    NoteTree(const NoteTree&) = delete;
    NoteTree& operator=(const NoteTree&) = delete;
    ~NoteTree() {
        std::error_code ec;
        if (!root.empty()) std::filesystem::remove_all(root, ec);
    }
};
