#pragma once
// Small parts of a recording record that the text functions work on. Plain
// values without codecs, so that text and library can both include them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dovar {

// Language of a recording; any unknown code reads as Other.
enum class RecordingLanguage : std::uint8_t { De, En, Fr, Es, It, Nl, Pl, Pt, Tr, Other };

// Counters of the rule-based cleanup, in written order.
struct Corrections {
    std::uint32_t commands = 0;
    std::uint32_t fillers = 0;
    std::uint32_t duplicates = 0;
    std::uint32_t selfCorrections = 0;
    std::uint32_t listItems = 0;
    std::uint32_t learned = 0;

    bool operator==(const Corrections&) const = default;
};

// One timed piece of a transcript; times in seconds from the recording's start.
struct Segment {
    double start = 0.0;
    double end = 0.0;
    std::string text;
    std::vector<float> words;  // start time of each word
    std::optional<std::uint32_t> speaker;
    std::optional<float> speakerConfidence;
    std::optional<std::string> personId;
    std::optional<std::string> edited;
    std::optional<std::string> display;

    bool operator==(const Segment&) const = default;
};

// One replaced item of an anonymised text.
struct Entry {
    std::string token;
    std::string category;
    std::string original;
    std::string source;

    bool operator==(const Entry&) const = default;
};

// The anonymised text of a recording.
struct Anonymized {
    std::string text;
    std::vector<Entry> entries;  // in the order their tokens were made
    std::vector<std::string> excluded;

    bool operator==(const Anonymized&) const = default;
};

// One person of the library, in stored order of its fields.
struct Person {
    std::string id;
    std::string firstName;
    std::string lastName;
    std::string initials;
    std::uint8_t color = 0;
    std::uint32_t recordings = 0;
    std::uint64_t lastSeenMs = 0;
    bool isMe = false;

    bool operator==(const Person&) const = default;
};

}  // namespace dovar
