/*
 * Turns a source's sections into knowledge: people, organizations, topics, decisions, tasks and
 * relations. The text is cut into parts that each fit one model run, and each reply is parsed
 * leniently, checked against the wording of its own part and merged into one result. Section
 * numbers in a prompt count from 1 within the part; the checks map them back to positions in the
 * whole source, so a reply makes sense only together with the part it answers. The job at the end
 * wraps this path: it reads the source, runs the extraction without holding the graph store, then
 * writes into an existing contribution and records the change.
 */
#include "dovar/knowledge/extraction.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_set>

#include "dovar/common/json_writer.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/knowledge/admission.hpp"
#include "dovar/knowledge/graph_store.hpp"
#include "dovar/knowledge/label_vectors.hpp"
#include "dovar/knowledge/signals.hpp"
#include "dovar/knowledge/store.hpp"
#include "dovar/library/people.hpp"
#include "dovar/library/type_hooks.hpp"
#include "dovar/llm/knowledge_prompts.hpp"
#include "dovar/llm/runtime.hpp"
#include "dovar/models/selection.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/sync_hook.hpp"
#include "dovar/text/folding.hpp"
#include "dovar/text/plain_text.hpp"
#include "dovar/text/text_shapes.hpp"
#include "dovar/text/unicode.hpp"
#include "model_turn.h"

namespace dovar::knowledge {
namespace {

// Names are compared in this folded form, so both sides of a comparison have to pass through here;
// the cleaned spelling is what gets stored.
std::string fold(std::string_view s) { return text::fold_german_for_matching(s); }

// ---- Parts --------------------------------------------------------------------------

std::string two_digits(std::uint64_t v) {
    std::string s = std::to_string(v);
    return v < 10 ? "0" + s : s;
}

// Writes one prompt line, for example "[3 | 1:05 | Anna] text". The number is what the model cites
// as a section, so it has to be the place within the part, counted from 1.
std::string section_line(std::uint32_t number, const SourceSection& section) {
    std::string line = "[";
    line += std::to_string(number);
    line += " | ";
    line += format_section_time(section);
    line += " | ";
    line += section.speaker ? *section.speaker : std::string("-");
    line += "] ";
    line += section.text;
    line += '\n';
    return line;
}

// ---- Reading ------------------------------------------------------------------------

struct Unreadable {};

// The order matters as much as the names: read_extraction_reply fetches these fields by index, and
// a reply written as an array is read by the same positions. The item, statement and relation keys
// below work alike.
constexpr std::string_view kExtractionKeys[] = {"people", "organizations", "topics", "decisions", "tasks", "relations"};
constexpr std::string_view kItemKeys[] = {"name", "sections"};
constexpr std::string_view kStatementKeys[] = {"text", "owner", "section"};
constexpr std::string_view kRelationKeys[] = {"from", "to", "label", "section"};

// A record's fields by key in an object, by position in an array.
class RecordView {
public:
    // Keeps pointers into the parsed value and a span over the keys, so both must outlive the
    // view. A value that is neither object nor array throws, and read_extraction_reply turns that
    // into an unreadable reply.
    RecordView(const json::Value& v, std::span<const std::string_view> keys) : keys_(keys) {
        if (v.as_object() != nullptr) {
            object_ = v.as_object();
        } else if (v.as_array() != nullptr) {
            array_ = v.as_array();
        } else {
            throw Unreadable{};
        }
    }
    // Null means the field is absent, either as a missing key or as an array that is too short.
    // The constructor leaves exactly one of the two pointers set, so the array may be used once
    // the object is ruled out.
    const json::Value* get(std::size_t index) const {
        if (object_ != nullptr) return find(*object_, keys_[index]);
        return index < array_->size() ? &(*array_)[index] : nullptr;
    }

private:
    static const json::Value* find(const json::Object& o, std::string_view key) {
        const auto it = o.find(key);
        return it == o.end() ? nullptr : &it->second;
    }
    std::span<const std::string_view> keys_;
    const json::Object* object_ = nullptr;
    const json::Array* array_ = nullptr;
};

std::string text_field(const RecordView& r, std::size_t i) {
    const json::Value* v = r.get(i);
    return v != nullptr ? read_lenient_text(*v) : std::string();
}

// 0 stands for a missing or unreadable number. Section numbers start at 1, so it cannot be
// mistaken for a real one, and single_section later replaces it with the part's first section.
std::uint32_t section_field(const RecordView& r, std::size_t i) {
    const json::Value* v = r.get(i);
    return v != nullptr ? read_lenient_u32(*v).value_or(0) : 0;
}

// An absent list counts as empty, but a value of another kind, or an element that is neither
// object nor array, throws and so discards the whole reply rather than one entry.
template <class F>
void for_each_element(const json::Value* list, F f) {
    if (list == nullptr) return;
    const json::Array* a = list->as_array();
    if (a == nullptr) throw Unreadable{};
    for (const json::Value& e : *a) {
        if (e.as_object() == nullptr && e.as_array() == nullptr) throw Unreadable{};
        f(e);
    }
}

std::vector<Extraction::Item> read_items(const json::Value* list) {
    std::vector<Extraction::Item> out;
    for_each_element(list, [&](const json::Value& e) {
        RecordView r(e, kItemKeys);
        Extraction::Item item;
        item.name = text_field(r, 0);
        // A missing list of sections leaves the item without any; the item itself is still kept.
        if (const json::Value* s = r.get(1)) item.sections = read_section_list(*s);
        out.push_back(std::move(item));
    });
    return out;
}

std::vector<Extraction::Statement> read_statements(const json::Value* list) {
    std::vector<Extraction::Statement> out;
    for_each_element(list, [&](const json::Value& e) {
        RecordView r(e, kStatementKeys);
        Extraction::Statement st;
        st.text = text_field(r, 0);
        std::string owner = text_field(r, 1);
        // A blank owner stays unset, so that later steps need to tell apart only "has an owner"
        // and "has none".
        if (!text::trim_white_space(owner).empty()) st.owner = std::move(owner);
        st.section = section_field(r, 2);
        out.push_back(std::move(st));
    });
    return out;
}

std::vector<Extraction::Relation> read_relations(const json::Value* list) {
    std::vector<Extraction::Relation> out;
    for_each_element(list, [&](const json::Value& e) {
        RecordView r(e, kRelationKeys);
        out.push_back({text_field(r, 0), text_field(r, 1), text_field(r, 2), section_field(r, 3)});
    });
    return out;
}

// ---- Checking -----------------------------------------------------------------------

constexpr std::u32string_view kTrimmedMarks = U"\"#'*[]\u00AB\u00BB\u201C\u201E";

// Compared with the first word of a folded name, so entries must be written in folded form. "Team
// Blau" is dropped because of "team", even if the text contains it.
constexpr std::string_view kNotPeople[] = {"du",   "er",   "ich",   "wir",     "sie",      "man",
                                           "team", "user", "kunde", "speaker", "sprecher", "customer"};

// What a reply is checked against, built once per part. The words are views into the text member,
// so the text has to be final before it is split and must stay in place afterwards.
struct PartSets {
    std::string text;                // folded
    std::vector<std::string_view> words;
    std::unordered_set<std::string> known;  // folded names
};

bool is_grounded_person(const PartSets& sets, const std::string& key) {
    // Without a space, find returns npos and substr yields the whole key, so single-word names are
    // tested too.
    const std::string_view first = std::string_view(key).substr(0, key.find(' '));
    if (std::find(std::begin(kNotPeople), std::end(kNotPeople), first) != std::end(kNotPeople)) return false;
    // A known name passes even if the part does not mention it, as with a speaker who is never
    // addressed by name. Organizations have no such second way in.
    return text_contains_word(sets.text, key) || sets.known.contains(key);
}

bool is_grounded_organization(const PartSets& sets, const std::string& key) {
    return text_contains_word(sets.text, key);
}

// Looser than the test for names, since topics are often inflected or paraphrased. One word is
// enough: "budgetplanung" is cut to "budge" and is grounded by "budgets" in the text. Words under
// four characters are skipped, so a topic made only of those is dropped.
bool is_grounded_topic(const PartSets& sets, const std::string& key) {
    for (std::string_view word : text::split_words(key)) {
        if (utf8_count_scalars(word) < 4) continue;
        const std::string_view prefix = utf8_prefix_scalars(word, 5);
        for (std::string_view w : sets.words) {
            if (w.starts_with(prefix)) return true;
        }
    }
    return false;
}

// Cleans, grounds and deduplicates one list of a reply. The first spelling of a name wins, and a
// later repeat within the same part is skipped along with its section numbers.
template <class Grounded>
std::vector<Extraction::Item> filter_extracted_items(const std::vector<Extraction::Item>& items,
                                                     const ExtractionPart& part, const PartSets& sets,
                                                     Grounded grounded) {
    std::vector<Extraction::Item> kept;
    std::unordered_set<std::string> keys;
    for (const Extraction::Item& item : items) {
        // The limit counts kept entries, so rejected ones do not use up room.
        if (kept.size() >= kExtractionListLimit) break;
        std::optional<std::string> name = clean_extracted_text(item.name, 80);
        if (!name) continue;
        std::string key = fold(*name);
        if (!grounded(sets, key)) continue;
        // The key is moved into the set here, so this has to come after the grounding test that
        // still reads it.
        if (!keys.insert(std::move(key)).second) continue;
        kept.push_back({std::move(*name), map_section_numbers(item.sections, part.first, part.count)});
    }
    return kept;
}

// Gives a statement or relation exactly one section. With first 12 and count 5, number 3 becomes
// 14, while 0 or 9 lies outside the part and falls back to 12.
std::uint32_t single_section(std::uint32_t number, const ExtractionPart& part) {
    const std::vector<std::uint32_t> mapped = map_section_numbers(std::span(&number, 1), part.first, part.count);
    return mapped.empty() ? part.first : mapped.front();
}

// The statement text is checked for form and length, not looked up in the source. Only the owner
// is compared with names.
std::vector<Extraction::Statement> filter_statements(const std::vector<Extraction::Statement>& list,
                                                     const ExtractionPart& part,
                                                     const std::unordered_set<std::string>& person_names) {
    std::vector<Extraction::Statement> kept;
    for (const Extraction::Statement& st : list) {
        if (kept.size() >= kExtractionListLimit) break;
        std::optional<std::string> text = clean_extracted_text(st.text, 300);
        if (!text) continue;
        std::optional<std::string> owner;
        if (st.owner) {
            owner = clean_extracted_text(*st.owner, 80);
            // An owner who is not among the accepted person names is removed, but the statement
            // stays without one.
            if (owner && !person_names.contains(fold(*owner))) owner.reset();
        }
        kept.push_back({std::move(*text), std::move(owner), single_section(st.section, part)});
    }
    return kept;
}

// ---- The model run of one part ------------------------------------------------------

// The reply's JSON object, or the run's error.
Result<std::string> run_part(const SourceText& source, const ExtractionChunk& chunk, bool english) {
    // Lives until the function returns, so the turn spans both finding the model and generating.
    detail::ModelTurn turn("knowledge.extract");
    Result<std::filesystem::path> model = models::resolve_llm_model_path("llm-quality");
    if (!model) return std::unexpected(std::move(model.error()));

    // Started only once the model path is known, so a failure to resolve the model returns without
    // opening this step.
    storage::DiagStepTimer step = storage::start_diag_step(source.id, "knowledge", "extract");
    llm::GenerationRequest request;
    request.model_path = std::move(*model);
    request.system_prompt = std::string(llm::extraction_instruction(english));
    request.user_text = chunk.text;
    request.max_new_tokens = kExtractionMaxTokens;
    request.temperature = 0.0f;
    request.grammar = std::string(llm::kExtractionGrammar);

    Result<llm::GenerationOutput> output = llm::generator().generate(request);
    // Gathers a failed generation and a reply without a JSON object into one result, so that the
    // step below is closed with the same outcome the caller receives.
    Result<std::string> object = [&]() -> Result<std::string> {
        if (!output) return std::unexpected(std::move(output.error()));
        step.add_metric("tokens", static_cast<double>(output->generated_tokens));
        std::optional<std::string> found = text::extract_json_object(output->text);
        if (!found) return fail(ErrorCode::E_LLM_01);
        return std::move(*found);
    }();
    storage::finish_diag_step_for_result(std::move(step), object);
    return object;
}

}  // namespace

// ---- Parts --------------------------------------------------------------------------

std::string format_section_time(const SourceSection& section) {
    // A start time takes precedence over a heading, and "-" marks a section that has neither.
    if (section.start) {
        double t = *section.start;
        // NaN and negative times have no defined conversion to an unsigned integer, so they are
        // shown as 0:00.
        if (std::isnan(t) || t < 0) t = 0;
        // Beyond any recording: held where the integer conversion stays defined.
        t = std::min(std::round(t), 9.0e15);
        const auto s = static_cast<std::uint64_t>(t);
        // Hours appear only from 3600 seconds on, and the leading unit is not padded: 65 gives
        // "1:05", 3725 gives "1:02:05".
        if (s < 3600) return std::to_string(s / 60) + ":" + two_digits(s % 60);
        return std::to_string(s / 3600) + ":" + two_digits(s / 60 % 60) + ":" + two_digits(s % 60);
    }
    if (section.heading) return *section.heading;
    return "-";
}

// Packs sections in order into parts of limited size. Each part repeats the title line, restarts
// its numbering at 1 and remembers in first the zero-based index of its opening section. No
// sections give no parts.
std::vector<ExtractionChunk> build_extraction_chunks(const SourceText& source) {
    std::vector<ExtractionChunk> parts;
    if (source.sections.empty()) return parts;
    const std::string title_line = "# " + source.title + "\n";
    ExtractionChunk current{title_line, 0, 0};
    for (std::size_t i = 0; i < source.sections.size(); ++i) {
        std::string line = section_line(current.count + 1, source.sections[i]);
        // The count test lets a section that is too large on its own form a part by itself;
        // without it, a part holding nothing but the title would be pushed first.
        if (current.count > 0 && current.text.size() + line.size() > kExtractionPartBytes) {
            parts.push_back(std::move(current));
            current = ExtractionChunk{title_line, static_cast<std::uint32_t>(i), 0};
            // Built again because the section's number changes to 1 in the new part.
            line = section_line(1, source.sections[i]);
        }
        current.text += line;
        ++current.count;
    }
    // The loop leaves at least one section in current, so the last part is not empty.
    parts.push_back(std::move(current));
    return parts;
}

// ---- Reading ------------------------------------------------------------------------

std::string read_lenient_text(const json::Value& value) {
    // Accepts a number where text was expected, such as a topic given as 2024. Other kinds become
    // empty text, which clean_extracted_text later rejects.
    if (const std::string* s = value.as_string()) return *s;
    if (const json::Number* n = value.as_number()) {
        std::string out;
        json::Writer<std::string> w(out);
        w.number(*n);
        return out;
    }
    return {};
}

// Accepts whole numbers in several spellings: 3, 3.0, "3" and " +3 " all give 3, while 3.5,
// negative values and anything from 4294967296 up give no value.
std::optional<std::uint32_t> read_lenient_u32(const json::Value& value) {
    // This is 2 to the power of 32, which a double holds exactly, so 4294967295 is the largest
    // value accepted.
    constexpr double kLimit = 4294967296.0;
    if (const json::Number* n = value.as_number()) {
        switch (n->kind) {
        case json::NumberKind::Unsigned:
            if (n->u < static_cast<std::uint64_t>(kLimit)) return static_cast<std::uint32_t>(n->u);
            return std::nullopt;
        case json::NumberKind::Negative:
            if (n->i == 0) return 0;
            return std::nullopt;
        case json::NumberKind::Float:
            // The range is tested before the cast, because converting a float outside the target's
            // range is undefined.
            if (std::isfinite(n->f) && n->f >= 0 && n->f < kLimit && std::floor(n->f) == n->f) {
                return static_cast<std::uint32_t>(n->f);
            }
            return std::nullopt;
        }
        return std::nullopt;
    }
    if (const std::string* s = value.as_string()) {
        std::string_view digits = text::trim_white_space(*s);
        // from_chars does not accept a leading plus sign, so it is removed first.
        if (digits.starts_with('+')) digits.remove_prefix(1);
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        std::uint32_t out = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
        // The characters are known to be digits by now, so what this catches is overflow, such as
        // "4294967296".
        if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

// A bare number counts as a list of one. Unreadable entries are skipped one by one instead of
// spoiling the list.
std::vector<std::uint32_t> read_section_list(const json::Value& value) {
    std::vector<std::uint32_t> out;
    if (const json::Array* a = value.as_array()) {
        for (const json::Value& e : *a) {
            if (const auto n = read_lenient_u32(e)) out.push_back(*n);
        }
    } else if (const auto n = read_lenient_u32(value)) {
        out.push_back(*n);
    }
    return out;
}

// All or nothing: a syntax error or one wrongly shaped list gives no value, while missing lists
// simply come out empty.
std::optional<Extraction> read_extraction_reply(std::string_view object_text) {
    auto tree = json::parse_value(object_text, json::Repeats::Reject);
    if (!tree) return std::nullopt;
    try {
        RecordView r(*tree, kExtractionKeys);
        Extraction e;
        e.people = read_items(r.get(0));
        e.organizations = read_items(r.get(1));
        e.topics = read_items(r.get(2));
        e.decisions = read_statements(r.get(3));
        e.tasks = read_statements(r.get(4));
        e.relations = read_relations(r.get(5));
        return e;
    } catch (const Unreadable&) {
        return std::nullopt;
    }
}

// ---- Checking -----------------------------------------------------------------------

std::optional<std::string> clean_extracted_text(std::string_view input, std::size_t limit) {
    // Rejects text with a web address outright instead of cutting the address out. The search runs
    // on lowercase text so that "HTTP" is found as well.
    const std::string lower = text::to_lowercase(input);
    if (lower.find("http") != std::string::npos || lower.find("www.") != std::string::npos) return std::nullopt;
    if (input.find_first_of("<>{}") != std::string_view::npos) return std::nullopt;
    // Controls go before the Markdown reading too, so that a line break inside
    // a name joins its two halves instead of becoming a space.
    const std::string plain = strip_control_chars(text::markdown_to_plain_text(strip_control_chars(input)));
    // Rejoins the words with single spaces, so names that differ only in spacing end up equal.
    std::string collapsed;
    for (std::string_view w : text::split_words(plain)) {
        if (!collapsed.empty()) collapsed += ' ';
        collapsed += w;
    }
    // Marks go first, then the space they enclosed: a quoted " Anna " loses its quotes and then
    // its blanks. The limit counts characters, not bytes, so umlauts do not shorten what is
    // allowed.
    const std::string_view trimmed = text::trim_white_space(text::trim_chars(collapsed, kTrimmedMarks));
    if (trimmed.empty() || utf8_count_scalars(trimmed) > limit) return std::nullopt;
    return std::string(trimmed);
}

// Converts numbers within a part to zero-based positions in the source, sorted and without
// repeats. With first 12 and count 5, the numbers 3, 1, 3, 9 become 12 and 14; 9 is outside the
// part and is dropped.
std::vector<std::uint32_t> map_section_numbers(std::span<const std::uint32_t> numbers, std::uint32_t first,
                                               std::uint32_t count) {
    std::vector<std::uint32_t> out;
    for (const std::uint32_t n : numbers) {
        if (n >= 1 && n <= count) out.push_back(first + n - 1);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Finds the key only as whole words, by padding both strings with spaces: in "bert besucht anna"
// the key "anna" matches at the very end, but "ann" does not. Both arguments are expected in
// folded form. An empty key matches nothing.
bool text_contains_word(std::string_view text, std::string_view key) {
    if (key.empty()) return false;
    std::string padded_text;
    padded_text.reserve(text.size() + 2);
    padded_text.append(" ").append(text).append(" ");
    std::string padded_key;
    padded_key.reserve(key.size() + 2);
    padded_key.append(" ").append(key).append(" ");
    return padded_text.find(padded_key) != std::string::npos;
}

// Keeps only what the part supports. People, organizations and topics are filtered first, because
// relations and owners are then tested against the names that survived.
Extraction check_extraction_part(const Extraction& reply, const ExtractionPart& part,
                                 std::span<const std::string> names) {
    PartSets sets;
    std::string joined;
    for (const SourceSection& s : part.sections) {
        joined += s.text;
        // The space keeps the last word of one section from fusing with the first of the next. The
        // title is added too, so a name found only there also counts as grounded.
        joined += ' ';
    }
    joined += part.title;
    sets.text = fold(joined);
    sets.words = text::split_words(sets.text);
    for (const std::string& n : names) sets.known.insert(fold(n));

    Extraction out;
    out.people = filter_extracted_items(reply.people, part, sets, is_grounded_person);
    out.organizations = filter_extracted_items(reply.organizations, part, sets, is_grounded_organization);
    out.topics = filter_extracted_items(reply.topics, part, sets, is_grounded_topic);

    std::unordered_set<std::string> entity_names;
    // Owners may be any known person or any person kept from this part. Relations are stricter:
    // both ends must be among the entities kept here, and a known name alone is not enough.
    std::unordered_set<std::string> person_names = sets.known;
    for (const auto& p : out.people) {
        entity_names.insert(fold(p.name));
        person_names.insert(fold(p.name));
    }
    for (const auto& o : out.organizations) entity_names.insert(fold(o.name));
    for (const auto& t : out.topics) entity_names.insert(fold(t.name));

    for (const Extraction::Relation& r : reply.relations) {
        if (out.relations.size() >= kExtractionListLimit) break;
        std::optional<std::string> from = clean_extracted_text(r.from, 80);
        std::optional<std::string> to = clean_extracted_text(r.to, 80);
        if (!from || !to) continue;
        // An unusable label becomes empty rather than costing the relation, whose two ends still
        // carry meaning.
        std::string label = clean_extracted_text(r.label, 40).value_or(std::string());
        const std::string from_key = fold(*from);
        const std::string to_key = fold(*to);
        // Also drops a relation whose ends fold to the same name, since it would link an entity to
        // itself.
        if (!entity_names.contains(from_key) || !entity_names.contains(to_key) || from_key == to_key) continue;
        out.relations.push_back({std::move(*from), std::move(*to), std::move(label), single_section(r.section, part)});
    }

    out.decisions = filter_statements(reply.decisions, part, person_names);
    out.tasks = filter_statements(reply.tasks, part, person_names);
    return out;
}

// Adds one checked part to the running result and moves its contents out. Items with the same
// folded name become one; statements and relations are appended as they are. The list limit
// applies per part, so merged lists can grow beyond it.
void merge_extraction(Extraction& into, Extraction part) {
    const auto merge_items = [](std::vector<Extraction::Item>& merged, std::vector<Extraction::Item>& items) {
        for (Extraction::Item& item : items) {
            const std::string key = fold(item.name);
            const auto same = std::find_if(merged.begin(), merged.end(),
                                           [&](const Extraction::Item& m) { return fold(m.name) == key; });
            if (same == merged.end()) {
                merged.push_back(std::move(item));
                continue;
            }
            auto& s = same->sections;
            // Sections of a repeated item are united: 2, 5 and 5, 9 become 2, 5, 9. This works
            // because both sides already use positions in the whole source.
            s.insert(s.end(), item.sections.begin(), item.sections.end());
            std::sort(s.begin(), s.end());
            s.erase(std::unique(s.begin(), s.end()), s.end());
        }
    };
    merge_items(into.people, part.people);
    merge_items(into.organizations, part.organizations);
    merge_items(into.topics, part.topics);
    const auto append = [](auto& to, auto& from) { to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end())); };
    append(into.decisions, part.decisions);
    append(into.tasks, part.tasks);
    append(into.relations, part.relations);
}

// Parts run one after another. A failed model run ends the extraction and discards what earlier
// parts gave; a source without sections yields an empty result without running the model.
Result<Extraction> extract_knowledge(const SourceText& source, bool english, std::span<const std::string> names) {
    Extraction result;
    bool any = false;
    for (const ExtractionChunk& chunk : build_extraction_chunks(source)) {
        Result<std::string> object = run_part(source, chunk, english);
        if (!object) return std::unexpected(std::move(object.error()));
        std::optional<Extraction> reply = read_extraction_reply(*object);
        if (!reply) {
            // An unreadable reply is fatal only while no part has been read yet, so one for the
            // first part fails at once. After a readable part, it merely leaves a gap.
            if (!any) return fail(ErrorCode::E_LLM_01);
            continue;
        }
        // Borrows its sections from the source, using the same first and count the prompt was
        // numbered with; the two must agree for the section numbers to map back correctly.
        const ExtractionPart part{chunk.first, chunk.count,
                                  std::span(source.sections).subspan(chunk.first, chunk.count), source.title};
        merge_extraction(result, check_extraction_part(*reply, part, names));
        any = true;
    }
    return result;
}

// ---- The job ------------------------------------------------------------------------

void run_extraction_job(const Job& job) {
    if (!llm_available()) return;

    storage::DiagStepTimer step = storage::start_diag_step(job.sourceId, "knowledge", "extract");
    // If the people cannot be loaded, the job goes on with an empty list instead of failing.
    std::vector<Person> people = load_people().value_or(std::vector<Person>{});
    std::size_t mentions = 0;

    // Early returns leave only this lambda, so each outcome still reaches the metric and the end
    // of the step below.
    const Status outcome = [&]() -> Status {
        Result<BrainWorkItem> item = read_brain_source(job, people);
        if (!item) return std::unexpected(std::move(item.error()));

        const std::optional<Record> record = find_ingest_record(job.sourceId);
        // The record is gone, is a duplicate or has another fingerprint than the text just read.
        // Returning an empty status counts as success, so the change is still announced at the
        // end.
        if (!record || record->duplicateOf || record->fingerprint != item->fingerprint) return {};

        SourceText source{item->document.id, item->document.title, source_sections(item->document.pieces)};
        const bool english =
            item->source && item->source->source_language() == static_cast<std::uint8_t>(RecordingLanguage::En);
        std::vector<std::string> names;
        for (const SpeakerHint& h : item->hints.speakers) names.push_back(h.name);

        Result<Extraction> extraction = extract_knowledge(source, english, names);
        if (!extraction) return std::unexpected(std::move(extraction.error()));

        Result<Key32> key = derive_entity_id_key();
        if (!key) return std::unexpected(std::move(key.error()));
        const std::vector<KnownPersonEntry> known = index_known_people(*key, people);
        const std::string owner = tr("knowledge.native.owner");

        std::vector<LabelItem> labels;
        bool written = false;
        // The scope bounds the access to the graph store: it is taken only after the model runs
        // and is released before the labels are embedded, as both can take long.
        const Status saved = [&]() -> Status {
            GraphAccess access = lock_knowledge_graph_store();
            if (Status loaded = load_knowledge_graph_store(access); !loaded) return loaded;
            // The state update writes the contribution first; without one there is nothing to fill.
            if (!access.store().contributions.contains(job.sourceId)) return {};
            Contribution& c = access.change().contributions.at(job.sourceId);
            labels = apply_extraction(c, item->fingerprint, *extraction, *key, known, owner, source);
            // Tells a real write from the early success above, where no contribution existed.
            written = true;
            return save_knowledge_graph_store(knowledge_graph_path(), access.store());
        }();
        // The key is wiped before the result is examined, so a failed save does not leave it in
        // memory.
        zeroize_key32(*key);
        if (!saved || !written) return saved;

        // Without an embedder the label vectors stay as they are and no graph change is recorded;
        // the change to the source is recorded either way.
        if (std::shared_ptr<TextEmbedder> embedder = get_embedder()) {
            (void)update_label_vectors(embedder->model_id(), *embedder, labels);
            storage::record_sync_change(storage::ObjectKind::KnowledgeGraph);
        }
        storage::record_sync_change(storage::ObjectKind::KnowledgeSource, job.sourceId);
        mentions = labels.size();
        return {};
    }();

    step.add_metric("mentions", static_cast<double>(mentions));
    storage::finish_diag_step(std::move(step), outcome);
    // A failed job announces nothing.
    if (outcome) {
        mark_knowledge_changed();
        emit_knowledge_changed();
    }
}

}  // namespace dovar::knowledge
