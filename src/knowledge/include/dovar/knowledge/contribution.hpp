#pragma once
// What the knowledge base drew from one source: its `Contribution`, with the
// mentions, relations, aliases, links, quotes and similar sources. One codec
// serves the stored text and the value trees of sync; every key is written,
// in field order, and a record also reads as the array of its values.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/json_reader.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/knowledge/store.hpp"

namespace dovar::knowledge {

// One entity the source mentions.
struct Mention {
    std::string id;
    NodeKind kind = NodeKind::Topic;
    std::string label;
    std::vector<std::uint32_t> sections;
    bool speaks = false;
    std::optional<std::string> personRef;
    bool structural = false;

    bool operator==(const Mention&) const = default;
};

constexpr auto json_record(std::type_identity<Mention>) {
    using namespace json;
    using M = Mention;
    return record("Mention", field("id", &M::id), field("kind", &M::kind), field("label", &M::label),
                  field("sections", &M::sections, defaulted), field("speaks", &M::speaks, defaulted),
                  field("personRef", &M::personRef, defaulted), field("structural", &M::structural, defaulted));
}

struct RelationRef {
    std::string from;
    std::string to;
    std::string label;
    std::uint32_t section = 0;

    bool operator==(const RelationRef&) const = default;
};

constexpr auto json_record(std::type_identity<RelationRef>) {
    using namespace json;
    using R = RelationRef;
    return record("RelationRef", field("from", &R::from), field("to", &R::to), field("label", &R::label),
                  field("section", &R::section));
}

// `from` is shown as, and merged into, `into`.
struct Alias {
    std::string from;
    std::string into;
    bool structural = false;

    bool operator==(const Alias&) const = default;
};

constexpr auto json_record(std::type_identity<Alias>) {
    using namespace json;
    return record("Alias", field("from", &Alias::from), field("into", &Alias::into),
                  field("structural", &Alias::structural, defaulted));
}

// A link of a document: the folded target, the topic entity that stands for
// it when no document has that title, and the link text.
struct LinkRef {
    std::string target;
    std::string topic;
    std::string label;

    bool operator==(const LinkRef&) const = default;
};

constexpr auto json_record(std::type_identity<LinkRef>) {
    using namespace json;
    return record("LinkRef", field("target", &LinkRef::target), field("topic", &LinkRef::topic),
                  field("label", &LinkRef::label));
}

// The cited text of one section. Absent members read as none in an object;
// the array form needs all three.
struct QuoteRef {
    std::optional<double> start;  // seconds; a non-finite value is written as null
    std::optional<std::string> heading;
    std::string text;

    bool operator==(const QuoteRef&) const = default;
};

constexpr auto json_record(std::type_identity<QuoteRef>) {
    using namespace json;
    return record("QuoteRef", field("start", &QuoteRef::start, optional_none),
                  field("heading", &QuoteRef::heading, optional_none), field("text", &QuoteRef::text));
}

// Section number → quote.
using QuoteMap = std::map<std::uint32_t, QuoteRef>;

// One entry of `similar`: [source id, score].
struct SimilarSource {
    std::string sourceId;
    float score = 0.0f;

    bool operator==(const SimilarSource&) const = default;
};

// An object keyed by the section number as JSON text (no leading zero, sign,
// fraction or exponent; 32 bits). Written in numeric order.
struct QuoteMapCodec {
    template <class Src>
    static bool read(Src& src, QuoteMap& out);
    template <class W>
    static void write(W& w, const QuoteMap& v);
};

// Exactly [string, number]; the number taken to the nearest 32-bit float. A
// non-finite score is written as 0.
struct SimilarSourceCodec {
    template <class Src>
    static bool read(Src& src, SimilarSource& out);
    template <class W>
    static void write(W& w, const SimilarSource& v) {
        w.begin_array();
        w.string(v.sourceId);
        w.f32(std::isfinite(v.score) ? v.score : 0.0f);
        w.end_array();
    }
};

struct Contribution {
    std::string sourceId;
    SourceKind kind = SourceKind::Recording;
    std::string title;
    std::uint64_t recordedMs = 0;
    std::optional<std::string> folderId;
    std::vector<std::string> labels;
    std::string fingerprint;
    std::optional<std::string> extractionFingerprint;
    std::vector<Mention> mentions;
    std::vector<RelationRef> relations;
    std::vector<Alias> aliases;
    std::vector<LinkRef> links;
    QuoteMap quotes;
    std::vector<SimilarSource> similar;  // best first
    std::uint64_t updatedMs = 0;

    bool operator==(const Contribution&) const = default;
};

constexpr auto json_record(std::type_identity<Contribution>) {
    using namespace json;
    using C = Contribution;
    return record("Contribution", field("sourceId", &C::sourceId), field("kind", &C::kind),
                  field("title", &C::title), field("recordedMs", &C::recordedMs),
                  field("folderId", &C::folderId, defaulted), field("labels", &C::labels, defaulted),
                  field("fingerprint", &C::fingerprint),
                  field("extractionFingerprint", &C::extractionFingerprint, defaulted),
                  field("mentions", &C::mentions, defaulted), field("relations", &C::relations, defaulted),
                  field("aliases", &C::aliases, defaulted), field("links", &C::links, defaulted),
                  field<QuoteMapCodec>("quotes", &C::quotes, defaulted),
                  field<json::ListOf<SimilarSourceCodec>>("similar", &C::similar, defaulted),
                  field("updatedMs", &C::updatedMs));
}

// Every field but `updatedMs` equal, scores exactly: whether a refreshed
// record needs storing.
bool same_content(const Contribution& a, const Contribution& b);

// Source id → record; a source id given twice keeps the later record.
using ContributionMap = IdMap<Contribution>;
using ContributionMapCodec = json::LastWins<json::Codec<Contribution>>;

template <class Src>
bool read_contribution(Src& src, Contribution& out) {
    return json::Codec<Contribution>::read(src, out);
}
template <class Src>
bool read_contribution_map(Src& src, ContributionMap& out) {
    return ContributionMapCodec::read(src, out);
}
template <class W>
void write_contribution(W& w, const Contribution& c) {
    json::Codec<Contribution>::write(w, c);
}

// A read failure's message with the line and column (from 1, the column in
// bytes) of its offset in `text`.
std::string read_error_with_position(const json::ReadError& error, std::string_view text);

// One record from its text; the failure as read_error_with_position.
std::expected<Contribution, std::string> contribution_from_text(std::string_view text);

// ---- codecs ---------------------------------------------------------------------

namespace detail {

enum class SectionKey : std::uint8_t { Ok, NotANumber, Negative, Fraction, TooLarge };

// A key holds the JSON text of a section number: an integer from 0 to
// 4294967295 with no leading zero, sign, fraction or exponent.
inline SectionKey parse_section_key(std::string_view key, std::uint32_t& out) {
    std::size_t i = 0;
    const bool negative = i < key.size() && key[i] == '-';
    if (negative) ++i;
    if (i == key.size() || key[i] < '0' || key[i] > '9') return SectionKey::NotANumber;
    const std::size_t digits = i;
    if (key[i] == '0') {
        ++i;
    } else {
        while (i < key.size() && key[i] >= '0' && key[i] <= '9') ++i;
    }
    const std::size_t digits_end = i;
    bool fraction = false;
    if (i < key.size() && key[i] == '.') {
        ++i;
        if (i == key.size() || key[i] < '0' || key[i] > '9') return SectionKey::NotANumber;
        while (i < key.size() && key[i] >= '0' && key[i] <= '9') ++i;
        fraction = true;
    }
    if (i < key.size() && (key[i] == 'e' || key[i] == 'E')) {
        ++i;
        if (i < key.size() && (key[i] == '+' || key[i] == '-')) ++i;
        if (i == key.size() || key[i] < '0' || key[i] > '9') return SectionKey::NotANumber;
        while (i < key.size() && key[i] >= '0' && key[i] <= '9') ++i;
        fraction = true;
    }
    if (i != key.size()) return SectionKey::NotANumber;
    if (fraction) return SectionKey::Fraction;
    if (negative) {
        if (key.substr(digits, digits_end - digits) != "0") return SectionKey::Negative;
        out = 0;  // "-0" is the integer 0
        return SectionKey::Ok;
    }
    const auto [end, ec] = std::from_chars(key.data() + digits, key.data() + digits_end, out);
    return ec == std::errc() && end == key.data() + digits_end ? SectionKey::Ok : SectionKey::TooLarge;
}

}  // namespace detail

template <class Src>
bool QuoteMapCodec::read(Src& src, QuoteMap& out) {
    out.clear();
    return json::read_object_members(src, [&](std::string_view key) {
        std::uint32_t section = 0;
        switch (detail::parse_section_key(key, section)) {
        case detail::SectionKey::Ok: break;
        case detail::SectionKey::NotANumber:
            return src.fail(json::ReadErrorKind::InvalidValue,
                            "invalid value: section \"" + std::string(key) + "\", expected key to be a number in quotes");
        case detail::SectionKey::Fraction:
            return src.fail(json::ReadErrorKind::InvalidType,
                            "invalid type: section \"" + std::string(key) + "\", expected u32");
        case detail::SectionKey::Negative:
        case detail::SectionKey::TooLarge:
            return src.fail(json::ReadErrorKind::InvalidValue,
                            "invalid value: section \"" + std::string(key) + "\", expected u32");
        }
        QuoteRef quote;
        if (!json::Codec<QuoteRef>::read(src, quote)) return false;
        out.insert_or_assign(section, std::move(quote));
        return true;
    });
}

template <class W>
void QuoteMapCodec::write(W& w, const QuoteMap& v) {
    w.begin_object();
    for (const auto& [section, quote] : v) {
        char buf[12];
        const auto end = std::to_chars(buf, buf + sizeof buf, section).ptr;
        w.key(std::string_view(buf, static_cast<std::size_t>(end - buf)));
        json::Codec<QuoteRef>::write(w, quote);
    }
    w.end_object();
}

template <class Src>
bool SimilarSourceCodec::read(Src& src, SimilarSource& out) {
    static constexpr std::string_view kExpected = "a tuple of size 2";
    const auto k = src.peek();
    if (!k) return false;
    if (*k != json::Kind::Array) return json::fail_type(src, kExpected);
    if (!src.begin_array()) return false;
    const auto short_by = [&](std::size_t length) {
        return src.fail(json::ReadErrorKind::InvalidLength,
                        "invalid length " + std::to_string(length) + ", expected " + std::string(kExpected));
    };
    json::Step step = src.next_element(true);
    if (step == json::Step::Error) return false;
    if (step == json::Step::End) return short_by(0);
    if (!json::Codec<std::string>::read(src, out.sourceId)) return false;
    step = src.next_element(false);
    if (step == json::Step::Error) return false;
    if (step == json::Step::End) return short_by(1);
    if (!json::Codec<float>::read(src, out.score)) return false;
    step = src.next_element(false);
    if (step == json::Step::Error) return false;
    if (step == json::Step::End) return true;
    std::size_t length = 2;
    do {
        if (!src.skip()) return false;
        ++length;
        step = src.next_element(false);
        if (step == json::Step::Error) return false;
    } while (step != json::Step::End);
    return src.fail(json::ReadErrorKind::InvalidLength,
                    "invalid length " + std::to_string(length) + ", expected " + std::string(kExpected));
}

}  // namespace dovar::knowledge
