/*
 * Turns the embedded JSON filler lists into ready-to-use matching rules, one set per language.
 * filler_file_for_language has parse_filler_file read a list on the first request for its language
 * and then hands out the same object for the rest of the process.
 */
#include "dovar/text/fillers.hpp"

#include <type_traits>

#include "dovar/common/json.hpp"
#include "filler_files.h"

namespace dovar::text {

namespace {

struct FillerFile {
    std::vector<std::string> fillers;
    std::vector<std::string> selfCorrections;
    std::vector<std::string> ordinals;
};

constexpr auto json_record(std::type_identity<FillerFile>) {
    using namespace dovar::json;
    return record("FillerFile", field("fillers", &FillerFile::fillers),
                  field("selfCorrections", &FillerFile::selfCorrections, defaulted),
                  field("ordinals", &FillerFile::ordinals, defaulted));
}

// The result has no group around it, so whoever places it in a larger pattern must add one, as
// parse_filler_file does.
std::string join(const std::vector<std::string>& parts, bool escape) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '|';
        out += escape ? regex_escape(parts[i]) : parts[i];
    }
    return out;
}

}  // namespace

FillerRules parse_filler_file(std::string_view json) {
    auto file = json::from_text<FillerFile>(json);
    if (!file) return {};
    FillerRules rules;
    rules.selfCorrectionAlternation = join(file->selfCorrections, true);
    rules.ordinals = std::move(file->ordinals);
    // An empty list must not be compiled, because the empty group would match at every word
    // boundary. With the filler "euh", the pattern takes ", euh," out of "oui, euh, non", both
    // commas included.
    if (!file->fillers.empty()) {
        // The filler blocks are pattern pieces, used as written.
        rules.fillerPattern = Regex::compile("(?i)(?:,\\s*)?\\b(?:" + join(file->fillers, false) + ")\\b[,.…]*");
    }
    return rules;
}

// Function-local statics are initialised once even with concurrent callers, and the pointers stay
// valid until static destruction. A list that fails to parse yields a pointer to empty rules, not
// null.
const FillerRules* filler_file_for_language(RecordingLanguage language) {
    switch (language) {
    case RecordingLanguage::Fr: {
        static const FillerRules rules = parse_filler_file(embedded::fillers_fr);
        return &rules;
    }
    case RecordingLanguage::Es: {
        static const FillerRules rules = parse_filler_file(embedded::fillers_es);
        return &rules;
    }
    case RecordingLanguage::It: {
        static const FillerRules rules = parse_filler_file(embedded::fillers_it);
        return &rules;
    }
    case RecordingLanguage::Nl: {
        static const FillerRules rules = parse_filler_file(embedded::fillers_nl);
        return &rules;
    }
    case RecordingLanguage::Pl: {
        static const FillerRules rules = parse_filler_file(embedded::fillers_pl);
        return &rules;
    }
    case RecordingLanguage::Tr: {
        static const FillerRules rules = parse_filler_file(embedded::fillers_tr);
        return &rules;
    }
    default:
        return nullptr;
    }
}

}  // namespace dovar::text
