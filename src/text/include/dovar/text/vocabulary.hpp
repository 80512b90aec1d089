#pragma once
// The learned vocabulary as replacement rules: each rule replaces its heard
// form, as whole words and regardless of letter case, by the corrected form.
// A rule list belongs to one caller for one processing run and is never
// stored; compiled rules may be shared between threads.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dovar/text/profile.hpp"
#include "dovar/text/regex.hpp"

namespace dovar::text {

// (heard, corrected), owned copies.
using VocabularyPair = std::pair<std::string, std::string>;

// The whole-word pattern of a rule, compiled on first use by whichever thread
// gets there first: most rules of a run never meet a text they could match,
// and compiling costs far more than the quick test that rules them out.
struct VocabularyPattern {
    explicit VocabularyPattern(std::string pattern_text) : text(std::move(pattern_text)), regex(text) {}
    VocabularyPattern(const VocabularyPattern&) = delete;
    VocabularyPattern& operator=(const VocabularyPattern&) = delete;

    const std::string text;
    LazyRegex regex;  // views `text`; null from get() when it does not compile
};

struct VocabularyRule {
    std::shared_ptr<const VocabularyPattern> pattern;
    std::string replacement;
    // The heard words under simple case folding: a text whose folding lacks
    // one of them cannot match.
    std::vector<std::string> folded_words;
};

// Word indexes and counts refer to words separated by Unicode white space.
struct ReplacedSpan {
    std::size_t startWord = 0;
    std::size_t oldWords = 0;
    std::size_t newWords = 0;

    bool operator==(const ReplacedSpan&) const = default;
};

struct VocabularyResult {
    std::string text;
    std::vector<ReplacedSpan> spans;  // in the order they were made

    bool operator==(const VocabularyResult&) const = default;
};

// Cursor over a profile's replacements that yields those allowed to act on new
// text: learned more than once, or with a heard word that is no common word
// (for either language). An entry seen once whose heard words are all common
// waits for its second learning.
class UncommonVocabCursor {
public:
    explicit UncommonVocabCursor(std::span<const Replacement> replacements) noexcept : rest_(replacements) {}
    std::optional<VocabularyPair> next();

private:
    std::span<const Replacement> rest_;
};

// One step of the cursor; none at the end.
inline std::optional<VocabularyPair> next_uncommon_vocab_entry(UncommonVocabCursor& cursor) { return cursor.next(); }

// All pairs the cursor yields, in stored order.
std::vector<VocabularyPair> uncommon_vocab_pairs(std::span<const Replacement> replacements);

// Keeps the pairs with a heard word and a corrected form that differ other
// than in letter case, orders them by heard length in characters (longest
// first, stable) and makes their rules; a rule whose pattern does not compile
// does nothing.
std::vector<VocabularyRule> build_vocab_replacements(std::span<const VocabularyPair> pairs);

// Applies the rules one after another; each rule sees the previous rule's
// output. A replacement is capitalised at a sentence start when the match
// begins with a capital and the replacement has none. A span is recorded for
// every replacement that changes the matched bytes.
VocabularyResult apply_vocabulary_rules(std::span<const VocabularyRule> rules, std::string_view text);

}  // namespace dovar::text
