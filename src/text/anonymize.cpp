/*
 * Replaces personal data in a text by tokens such as [PERSON_1] and keeps a list of the originals.
 * The given findings are applied first, longest first, and then the built-in rules, each on the
 * text the step before left. Both ask placeholder_for for the token, so one run shares its
 * numbering and a repeated name gets the same token. apply_anonymization_exclusions puts chosen
 * originals back afterwards. Findings can also come from an entity finder that is registered once
 * for the process and may be replaced at any time.
 */
#include "dovar/text/anonymize.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "dovar/text/unicode.hpp"

namespace dovar::text {
namespace {

// Has to match what placeholder_for builds. A category with other characters than these capitals
// would give tokens that are not recognised later.
constinit const LazyRegex kToken(R"(\[([A-ZÄÖÜ]+)_(\d+)\])");
// One character the engine counts as "\w", for the edges of a finding.
constinit const LazyRegex kWordChar(R"(^\w$)");

// A capital and at least one small letter, with one hyphenated part at most: "Meier" or
// "Anna-Lena".
constexpr std::string_view kNameWord = R"([A-ZÄÖÜ][a-zäöüß]+(?:-[A-ZÄÖÜ][a-zäöüß]+)?)";
// A longer title stands before one it begins with, such as "Notarin" before "Notar", so the whole
// word is tried first.
constexpr std::string_view kTitle =
    R"((?:Herrn?|Frau|Dr\.|Prof\.|Notarin|Notar|Rechtsanwältin|Rechtsanwalt|RAin|RA|Mr\.?|Mrs\.?|Ms\.?))";

// `group` is the part that gets replaced, and 0 is the whole match. With group 1 the lead-in stays
// readable: "geb. 01.02.1980" becomes "geb. [GEBURTSDATUM_1]".
struct RuleSource {
    std::string_view category;
    std::string pattern;
    unsigned group;
};

// The order matters, since a rule sees the tokens of the rules before it. The digit groups "0532
// 0130" inside an IBAN would also fit TELEFON, but by then IBAN has already replaced them.
std::vector<RuleSource> rule_sources() {
    const std::string name(kNameWord);
    const std::string title(kTitle);
    return {
        {"EMAIL", R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})", 0},
        {"IBAN", R"(\b[A-Z]{2}\d{2}(?:[ \t]?[A-Z0-9]{4}){3,7}(?:[ \t]?[A-Z0-9]{1,3})?\b)", 0},
        {"STEUERID",
         R"((?i)\b(?:Steuer-?(?:ID|Identifikationsnummer)|IdNr\.?)[: \t]*)"
         R"((\d{2}[ \t]?\d{3}[ \t]?\d{3}[ \t]?\d{3})\b)",
         1},
        {"TELEFON", R"((?:\+49|\b0)[1-9]\d{1,4}[ \t/-]?\d{3,}(?:[ \t-]?\d{2,})*\b)", 0},
        {"GEBURTSDATUM",
         R"(\b(?:geb\.|geboren(?:[ \t]+am)?|born(?:[ \t]+on)?)[ \t]+)"
         R"((\d{1,2}\.[ \t]?\d{1,2}\.[ \t]?\d{2,4}|\d{1,2}\.[ \t]?[A-ZÄÖÜ][a-zäöü]+[ \t]+\d{4}))",
         1},
        {"AKTENZEICHEN", R"(\b(?:Az\.?|Aktenzeichen|Geschäftszeichen)[: \t]*([0-9A-Za-z][0-9A-Za-z /.\-]{2,24}\d))", 1},
        {"URNR",
         R"((?i)\b(?:UR-?Nr\.?|Urkundenrolle(?:nnummer)?(?:[ \t]+Nr\.?)?)[: \t]*)"
         R"((\d{1,5}[ \t]*/[ \t]*\d{2,4}(?:[ \t]*[A-Z])?))",
         1},
        {"GRUNDBUCH", R"(\b(?:Blatt|Flur|Flurstück|Flurstücke)[ \t]+(\d{1,6}(?:/\d{1,4})?))", 1},
        {"ADRESSE",
         R"(\b)" + name +
             R"((?:-?(?:straße|strasse|str\.|weg|platz|allee|ring|gasse|damm|ufer|chaussee|pfad|steig)))"
             R"([ \t]+\d{1,4}(?:[ \t]?[a-zA-Z]\b)?)",
         0},
        {"ORT", R"(\b\d{5}[ \t]+[A-ZÄÖÜ][a-zäöüß]+(?:[ \t-][A-ZÄÖÜ][a-zäöüß]+)?\b)", 0},
        // A chain of titles, so that "Herr Dr. Meier" keeps "Dr." as a title
        // instead of taking it for the first name word. The chain is
        // possessive: a title it took is never read again as a name, also
        // when no name follows ("Frau Dr. [PERSON_1]").
        {"PERSON",
         R"(\b)" + title + R"((?:[ \t]+)" + title + R"()*+)" + R"([ \t]+((?:)" + name + R"([ \t]+){0,2})" + name + ")",
         1},
    };
}

// Category, ":", the words of the text joined by single spaces, lower-cased.
std::string placeholder_key(std::string_view category, std::string_view text) {
    std::string joined;
    for (const std::string_view word : split_words(text)) {
        if (!joined.empty()) joined += ' ';
        joined.append(word);
    }
    // The category is part of the key, so the same words under two categories get two tokens.
    // "Anna  Meier" and "ANNA MEIER" under PERSON both become "PERSON:anna meier".
    std::string key(category);
    key += ':';
    key += to_lowercase(joined);
    return key;
}

// Byte length of the first and of the last character.
std::size_t first_char_length(std::string_view text) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so "Ä" gives 2. The text must not be
    // empty, as the result is at least 1.
    std::size_t n = 1;
    while (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) ++n;
    return n;
}
std::size_t last_char_length(std::string_view text) {
    std::size_t n = 1;
    while (n < text.size() && (static_cast<unsigned char>(text[text.size() - n]) & 0xC0) == 0x80) ++n;
    return n;
}

// Asks the regex engine itself, so the answer agrees with how its "\b" treats the same character.
bool is_word_char(std::string_view one_char) { return kWordChar.is_match(one_char); }

// "(?i)" and the text as a literal, with "\b" only at an edge that is a word
// character: "\b" beside "+" or "(" would need a word character outside it,
// and such a finding would never match after a space or at the start.
std::string finding_pattern(std::string_view trimmed) {
    // "Anna" becomes (?i)\bAnna\b and is not found inside "Annabel". For "+49 30" only the end
    // gets a "\b".
    std::string pattern = "(?i)";
    if (is_word_char(trimmed.substr(0, first_char_length(trimmed)))) pattern += R"(\b)";
    pattern += escape_regex(trimmed);
    if (is_word_char(trimmed.substr(trimmed.size() - last_char_length(trimmed)))) pattern += R"(\b)";
    return pattern;
}

// Byte offsets, with `end` just past the last byte.
struct Span {
    std::size_t start;
    std::size_t end;
};

// One cut of the text and the token that goes in its place.
struct Splice {
    Span span;
    std::string token;
};

// The text with the cuts (in order, not overlapping) replaced, built in
// `spare` and swapped in, so that the steps of a run reuse two buffers.
void apply_splices(std::string& text, const std::vector<Splice>& splices, std::string& spare) {
    if (splices.empty()) return;
    // The final size is worked out first, so the buffer grows at most once. A text of 20 bytes
    // with a cut of 5 and a token of 10 gives 25.
    std::size_t size = text.size();
    for (const Splice& s : splices) size = size - (s.span.end - s.span.start) + s.token.size();
    std::string& out = spare;
    out.clear();
    out.reserve(size);
    std::size_t from = 0;
    for (const Splice& s : splices) {
        out.append(text, from, s.span.start - from);
        out += s.token;
        from = s.span.end;
    }
    out.append(text, from);
    // `text` now holds the result, and `spare` holds the old text, whose memory the next step
    // reuses.
    text.swap(out);
}

std::vector<Span> token_spans(std::string_view text) {
    std::vector<Span> spans;
    if (const Regex* token = kToken.get()) {
        token->for_each_match(text, [&](const Match& m) {
            spans.push_back({m.start(), m.end()});
            return true;
        });
    }
    return spans;
}

// Whether [start, end) overlaps a token; `tokens` is in text order.
bool touches_token(const std::vector<Span>& tokens, std::size_t start, std::size_t end) {
    // Finds the first token that ends after `start`; those before it cannot overlap. With tokens
    // at [5,15) and [20,30), a match at [15,20) skips the first and ends where the second starts,
    // so it touches neither.
    const auto after = std::lower_bound(tokens.begin(), tokens.end(), start,
                                        [](const Span& t, std::size_t at) { return t.end <= at; });
    return after != tokens.end() && after->start < end;
}

bool holds_token(std::string_view text) {
    // A token cannot be there without "[", which spares most texts the regex.
    if (text.find('[') == std::string_view::npos) return false;
    const Regex* token = kToken.get();
    return token != nullptr && token->is_match(text);
}

void apply_finding(std::string& text, std::string& spare, AnonymizationRun& run, const Finding& finding,
                   std::string_view trimmed) {
    const std::optional<Regex> pattern = Regex::compile(finding_pattern(trimmed));
    // A finding whose pattern does not compile is skipped, and the others still apply.
    if (!pattern) return;
    std::vector<Span> hits;
    pattern->for_each_match(text, [&](const Match& m) {
        hits.push_back({m.start(), m.end()});
        return true;
    });
    if (hits.empty()) return;
    // A match inside an earlier token would break that token; tokens are
    // never replaced again. Such a match holds "[", "]" or "_": inside a
    // token only its whole word "CATEGORY_n" lies between word boundaries.
    const std::string_view current = text;
    const bool may_touch = std::ranges::any_of(hits, [&](const Span& hit) {
        return current.substr(hit.start, hit.end - hit.start).find_first_of("[]_") != std::string_view::npos;
    });
    if (may_touch) {
        // The tokens are searched anew for each finding, because every replacement shifts the
        // offsets.
        const std::vector<Span> tokens = token_spans(text);
        std::erase_if(hits, [&](const Span& hit) { return touches_token(tokens, hit.start, hit.end); });
        if (hits.empty()) return;
    }
    // Asked for only when a hit is left, so no entry or number is spent on a finding that is not
    // in the text. The hits ignore case but share one token, and a new entry records the spelling
    // of the finding, not that of each hit.
    const std::string token = placeholder_for(run, finding.category, trimmed, finding.source);
    std::vector<Splice> splices;
    splices.reserve(hits.size());
    for (const Span& hit : hits) splices.push_back({hit, token});
    apply_splices(text, splices, spare);
}

void apply_rule(std::string& text, std::string& spare, AnonymizationRun& run, const AnonymizationRule& rule) {
    std::vector<Splice> splices;
    rule.pattern.for_each_match(text, [&](const Match& m) {
        // The group may have taken no part in the match, and then there is nothing to replace.
        if (!m.has_group(rule.group)) return true;
        const std::string_view captured = m.group(rule.group);
        // Replacing a part that already holds a token would put that token into the original of a
        // new entry.
        if (holds_token(captured)) return true;
        // The cuts are only collected here, since the matches still refer to `text`. Each match
        // asks for its own token, but "Frau Meier" and "Herr Meier" both capture "Meier" and so
        // share one.
        splices.push_back({{m.group_start(rule.group), m.group_end(rule.group)},
                           placeholder_for(run, rule.category, captured, kFindingSourceRule)});
        return true;
    });
    apply_splices(text, splices, spare);
}

// Guards g_finder. The shared pointer lets a running search keep its finder while another is being
// set.
std::mutex g_finder_mutex;
std::shared_ptr<const EntityFinder> g_finder;

}  // namespace

std::expected<std::vector<Finding>, json::ReadError> parse_manual_findings(json::Value manual) {
    return json::from_value<std::vector<Finding>>(std::move(manual));
}

// The result can be null; the uses above check for that before matching.
const Regex* anonymization_token_pattern() { return kToken.get(); }

std::vector<AnonymizationRule> build_anonymization_rules() {
    std::vector<AnonymizationRule> rules;
    for (RuleSource& source : rule_sources()) {
        std::optional<Regex> pattern = Regex::compile(source.pattern);
        // A rule that does not compile is left out, and the others keep their order.
        if (!pattern) continue;
        rules.push_back({std::string(source.category), std::move(*pattern), source.group});
    }
    return rules;
}

const std::vector<AnonymizationRule>& anonymization_rules() {
    // Compiled once, at the first call, and then shared by all runs.
    static const std::vector<AnonymizationRule> rules = build_anonymization_rules();
    return rules;
}

// Gives the token for a text, making a new entry only at its first appearance in the run. "Meier"
// gives [PERSON_1], "Schulz" gives [PERSON_2], and "meier" gives [PERSON_1] again. Category,
// original and source stay those of the first appearance.
std::string placeholder_for(AnonymizationRun& run, std::string_view category, std::string_view text,
                            std::string_view source) {
    std::string key = placeholder_key(category, text);
    if (const auto known = run.keys.find(key); known != run.keys.end()) return run.entries[known->second].token;
    // A new counter starts at 0, so the numbers of each category begin at 1.
    const std::size_t number = ++run.counters[std::string(category)];
    std::string token = "[";
    token.append(category);
    token += '_';
    token += std::to_string(number);
    token += ']';
    // The size before the push is the index the new entry will have, so this has to come before
    // push_back.
    run.keys.emplace(std::move(key), run.entries.size());
    run.entries.push_back(Entry{.token = token,
                                .category = std::string(category),
                                .original = std::string(trim_white_space(text)),
                                .source = std::string(source)});
    return token;
}

Anonymized anonymize_with_rules(std::string_view text, std::span<const Finding> findings) {
    std::string out(text);
    std::string spare;
    AnonymizationRun run;

    std::vector<const Finding*> kept;
    for (const Finding& finding : findings) {
        // Blank findings and single characters are dropped: one letter would be replaced wherever
        // it stands alone, and the edge checks in finding_pattern need a text that is not empty.
        if (count_chars(trim_white_space(finding.text)) > 1) kept.push_back(&finding);
    }
    // Longer texts go first, or "Anna" would be cut out of "Anna Meier" and the full name would no
    // longer be found. The sort is stable, so findings of equal length keep the caller's order.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Finding* a, const Finding* b) { return a->text.size() > b->text.size(); });
    for (const Finding* finding : kept) apply_finding(out, spare, run, *finding, trim_white_space(finding->text));

    for (const AnonymizationRule& rule : anonymization_rules()) apply_rule(out, spare, run, rule);
    return Anonymized{.text = std::move(out), .entries = std::move(run.entries), .excluded = {}};
}

// Undoes the replacement for the originals named in `excluded` and removes their entries. The
// remaining tokens keep their numbers, so [PERSON_2] can be left without a [PERSON_1].
Anonymized apply_anonymization_exclusions(Anonymized result, std::span<const std::string> excluded) {
    std::vector<std::string> keys;
    for (const std::string& text : excluded) {
        // Case and outer white space do not count, but inner white space does, unlike in
        // placeholder_key. Blank exclusions are ignored.
        std::string key = to_lowercase(trim_white_space(text));
        if (!key.empty()) keys.push_back(std::move(key));
    }
    std::vector<Entry> kept;
    for (Entry& entry : result.entries) {
        if (std::find(keys.begin(), keys.end(), to_lowercase(entry.original)) == keys.end()) {
            kept.push_back(std::move(entry));
            continue;
        }
        std::string restored;
        std::size_t from = 0;
        // The search runs over the old text and goes on behind each token, so restored text is not
        // searched. The closing bracket keeps [PERSON_1] from matching the start of [PERSON_12].
        for (std::size_t at = result.text.find(entry.token); at != std::string::npos;
             at = result.text.find(entry.token, from)) {
            restored.append(result.text, from, at - from);
            restored += entry.original;
            from = at + entry.token.size();
        }
        restored.append(result.text, from);
        result.text = std::move(restored);
    }
    result.entries = std::move(kept);
    // The list is stored as it was given, including items that matched nothing.
    result.excluded.assign(excluded.begin(), excluded.end());
    return result;
}

void set_entity_finder(EntityFinder finder) {
    // An empty function is stored as null and so unregisters the finder.
    auto next = finder ? std::make_shared<const EntityFinder>(std::move(finder)) : nullptr;
    std::lock_guard lock(g_finder_mutex);
    g_finder = std::move(next);
}

Result<std::vector<Finding>> find_model_entities(std::string_view recording_id, std::string_view text,
                                                 std::string_view language) {
    std::shared_ptr<const EntityFinder> finder;
    {
        // The lock covers only the copy of the pointer. The search runs without it, so a slow
        // finder does not hold up set_entity_finder.
        std::lock_guard lock(g_finder_mutex);
        finder = g_finder;
    }
    if (!finder) return fail(ErrorCode::E_MODEL_01, "llm");
    Result<std::vector<Finding>> found = [&]() -> Result<std::vector<Finding>> {
        // An exception thrown by the finder becomes an error result here and does not reach the
        // caller.
        try {
            return (*finder)(recording_id, text, language);
        } catch (const std::exception& e) {
            return fail(ErrorCode::E_APP_01, e.what());
        } catch (...) {
            return fail(ErrorCode::E_APP_01);
        }
    }();
    if (found) {
        // The source is set here, whatever the finder wrote into it.
        for (Finding& finding : *found) finding.source = kFindingSourceModel;
    }
    return found;
}

std::vector<Finding> join_model_findings(std::span<const Finding> manual,
                                         const Result<std::vector<Finding>>& model, ModelFindingsPlace place) {
    std::vector<Finding> all;
    // A failed model result counts as no findings, so the manual ones still apply.
    const std::span<const Finding> from_model = model ? std::span<const Finding>(*model) : std::span<const Finding>();
    all.reserve(manual.size() + from_model.size());
    // The place decides ties in the stable sort of anonymize_with_rules. If both lists name
    // "Berlin" under different categories, the one placed first replaces it, and the other finds
    // nothing left to replace.
    if (place == ModelFindingsPlace::BeforeManual) all.insert(all.end(), from_model.begin(), from_model.end());
    all.insert(all.end(), manual.begin(), manual.end());
    if (place == ModelFindingsPlace::AfterManual) all.insert(all.end(), from_model.begin(), from_model.end());
    return all;
}

}  // namespace dovar::text
