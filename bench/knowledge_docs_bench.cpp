// Markdown notes and linked folders: reading a generated 1 MiB note against a
// bare md4c parse of the same body with empty callbacks, and walking a tree of
// 50,000 files against a bare recursive readdir of the same tree.
//
// Counters: "vs_bare" is our time divided by the bare reference's, measured
// in the same run over the same iterations (goals: at most 3 for the note,
// at most 1.5 for the walk).

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <md4c.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "dovar/knowledge/folder_walk.hpp"
#include "dovar/knowledge/markdown_note.hpp"
#include "note_tree.h"

namespace {

using namespace dovar;
using namespace dovar::knowledge;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point begin) { return std::chrono::duration<double>(Clock::now() - begin).count(); }

// Builds front matter, then adds whole chapters until the text reaches 1 MiB. The size is tested
// only between chapters, so the note ends up a little over 1,048,576 bytes and never stops in the
// middle of a list, table or code fence. Tags and links repeat with different periods: chapter 61
// gives #tag11 and Link 1, so the reader meets many repeated terms, not just new ones.
std::string generated_note() {
    std::string n =
        "---\ntitle: Generated note\ntags: [alpha, beta]\npeople: [Eva Muster, \"[[Team Lead]]\"]\n"
        "date: 2024-03-07\n---\n";
    for (int i = 0; n.size() < (1u << 20); ++i) {
        n += "# Chapter " + std::to_string(i) + "\n\n";
        n += "## Part " + std::to_string(i) + "\n\n";
        n += "Some text with a #tag" + std::to_string(i % 50) + " and a [[Link " + std::to_string(i % 30) +
             "|shown]] and an [ordinary link](https://example.org) with **bold** and `code`.\n";
        n += "The next line goes on with more words so that the sections have some length to them.\n\n";
        n += "- first item #listed\n- second item with [[Other note#Heading]]\n- [ ] a task\n\n";
        n += "| a | b |\n|---|---|\n| #cell | value |\n\n";
        n += "```\n#not a tag in code\n```\n\n";
    }
    return n;
}

// The callbacks must return 0, because md4c stops parsing at a non-zero value and the reference
// would then cover only part of the body.
int on_block(MD_BLOCKTYPE, void*, void*) { return 0; }
int on_span(MD_SPANTYPE, void*, void*) { return 0; }
int on_text(MD_TEXTTYPE, const MD_CHAR*, MD_SIZE, void*) { return 0; }

void bare_md4c(std::string_view body) {
    MD_PARSER p{};
    // These flags make md4c treat the generated tables, task items and [[links]] as constructs of
    // their own; without them they would pass as ordinary text and the reference would do less
    // work.
    p.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS | MD_FLAG_WIKILINKS;
    p.enter_block = on_block;
    p.leave_block = on_block;
    p.enter_span = on_span;
    p.leave_span = on_span;
    p.text = on_text;
    md_parse(body.data(), static_cast<MD_SIZE>(body.size()), &p, nullptr);
}

void BM_NoteTerms1MiB(benchmark::State& state) {
    const std::string note = generated_note();
    // Only the body goes to the bare parse, while the timed call in the loop gets the whole note,
    // so any work on the front matter counts on our side alone.
    const std::string_view body = read_front_matter(note).body;
    double ours = 0;
    double bare = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        NoteTerms terms = extract_markdown_note_terms(note, "fallback");
        // The terms live until the end of the iteration, after both clock readings, so freeing
        // them counts in neither ours nor bare.
        benchmark::DoNotOptimize(terms);
        ours += seconds_since(t0);
        t0 = Clock::now();
        bare_md4c(body);
        bare += seconds_since(t0);
    }
    state.counters["vs_bare"] = bare > 0 ? ours / bare : 0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * note.size()));
}
BENCHMARK(BM_NoteTerms1MiB)->Unit(benchmark::kMillisecond);

std::string empty_note(int) { return {}; }

// Counts regular files depth first from the entry types alone, without a stat call. A folder that
// cannot be opened counts as 0 files, and symbolic links have a type of their own, so they are
// neither followed nor counted.
std::size_t bare_readdir(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return 0;
    std::size_t files = 0;
    while (const dirent* e = ::readdir(d)) {
        // This must skip "." and "..", or the recursion would never end; it leaves out hidden
        // files and folders too.
        if (e->d_name[0] == '.') continue;
        if (e->d_type == DT_DIR) {
            files += bare_readdir(path + "/" + e->d_name);
        } else if (e->d_type == DT_REG) {
            ++files;
        }
    }
    ::closedir(d);
    return files;
}

void BM_Walk50kFiles(benchmark::State& state) {
    // The library may call this function several times while it looks for an iteration count;
    // being static, the tree is built only once.
    static const NoteTree tree("knowledge-walk", empty_note);
    double ours = 0;
    double bare = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        std::vector<std::string> out;
        walk_linked_folder(tree.root, 0, out);
        benchmark::DoNotOptimize(out);
        ours += seconds_since(t0);
        if (out.size() != 50'000) state.SkipWithError("the walk did not list every file");
        t0 = Clock::now();
        benchmark::DoNotOptimize(bare_readdir(tree.root.string()));
        bare += seconds_since(t0);
    }
    state.counters["vs_bare"] = bare > 0 ? ours / bare : 0;
}
BENCHMARK(BM_Walk50kFiles)->Unit(benchmark::kMillisecond);

}  // namespace
