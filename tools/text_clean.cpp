// text-clean: the rule-based cleanup of a dictated text from the command line.
//
//   echo "Hallo Komma wie geht es dir" | text-clean de
//
// Reads the whole of standard input, cleans it with the optional language
// hint and prints {"text", "language", "corrections"} as one JSON line.

#include <iostream>
#include <iterator>
#include <string>
#include <type_traits>

#include "dovar/common/json_writer.hpp"
#include "dovar/library/vorgang.hpp"
#include "dovar/text/cleanup.hpp"

namespace {

struct Output {
    std::string text;
    dovar::RecordingLanguage language = dovar::RecordingLanguage::De;
    dovar::Corrections corrections;
};

constexpr auto json_record(std::type_identity<Output>) {
    using namespace dovar::json;
    return record("Output", field("text", &Output::text), field("language", &Output::language),
                  field("corrections", &Output::corrections));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2) {
        std::cerr << "usage: text-clean [language hint] < text\n";
        return 2;
    }
    const std::string hint = argc == 2 ? argv[1] : "";
    std::string input(std::istreambuf_iterator<char>(std::cin), {});
    // The line break echo adds is no part of the dictation.
    if (!input.empty() && input.back() == '\n') input.pop_back();
    if (!input.empty() && input.back() == '\r') input.pop_back();

    dovar::text::CleanupResult r = dovar::text::clean_dictated_text(input, hint);
    const Output out{std::move(r.text), r.language, r.corrections};
    std::cout << dovar::json::to_json(out) << '\n';
    return std::cout.good() ? 0 : 1;
}
