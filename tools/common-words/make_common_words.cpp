// make-common-words: builds one of the built-in common-word lists.
//
//   make-common-words --lang en|de --template T --ranking R --dict D
//                     --exclude X --target N --output O [--review E]
//
// The template (en.txt, de.txt here) holds the list's header comments, the
// section comments in their order, the hand-kept words of the closed-class
// and office sections, and one "@name" marker per section that this program
// fills. Lines starting with "##" are notes and are not copied.
//
// Filling, in the ranking's order until the list holds N distinct words:
// each ranked word is lower-cased (full mapping); it is taken when it is
// letters only (an apostrophe or hyphen allowed between letters), longer than
// one letter, not on the exclusion list (names and places of the subtitle
// ranking), and in the dictionary: English in lower case only (which drops
// the names the dictionary capitalises), German in lower case or capitalised.
//
// Sections of the taken words; "frequent" means the first half of them:
//   English  @verbs      a word with an -ing form and an -ed or -s form in
//                        the dictionary, each followed by its forms on the list
//            @forms      other -s, -es, -ed, -ing forms of a listed word
//            @nouns      frequent words with a possessive ('s) in the
//                        dictionary; @more-nouns the others
//            @adjectives frequent words with an -ly form, or -er and -est
//                        forms; @more-adjectives the others and -ly words
//            @rest       everything else
//   German   @nouns      a word the dictionary has capitalised only (frequent;
//                        @more-nouns the others)
//            @verbs      an infinitive on -en, -ern or -eln whose -t form the
//                        dictionary has, followed by its forms on the list, and
//                        forms of other infinitives (@more-verbs: the others)
//            @adjectives a word whose -e, -en, -er and -es forms the dictionary
//                        has, followed by its forms (@more-adjectives: the
//                        others, and every word not placed above)
//
// --review E prints to standard error the taken words that the English
// dictionary E has capitalised: the candidates for the exclusion list.
// The same inputs always give the same bytes.

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

using WordSet = std::unordered_set<std::string>;

[[noreturn]] void die(const std::string& message) {
    std::cerr << "make-common-words: " << message << '\n';
    std::exit(1);
}

std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot read " + path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

WordSet read_set(const std::string& path) {
    WordSet set;
    for (auto& line : read_lines(path))
        if (!line.empty()) set.insert(line);
    return set;
}

std::string lower(const std::string& word) {
    std::string out;
    icu::UnicodeString::fromUTF8(word).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

// First character in title case ("ärger" → "Ärger").
std::string capitalised(const std::string& word) {
    if (word.empty()) return word;
    std::int32_t i = 0;
    UChar32 c = 0;
    U8_NEXT(word.data(), i, static_cast<std::int32_t>(word.size()), c);
    if (c < 0) return word;
    icu::UnicodeString first(u_totitle(c));
    std::string out;
    first.toUTF8String(out);
    return out + word.substr(static_cast<std::size_t>(i));
}

// Letters, with a single apostrophe or hyphen allowed between two letters.
bool letters_only(const std::string& word, std::size_t& letters) {
    letters = 0;
    bool after_letter = false;
    bool joiner_pending = false;
    std::int32_t i = 0;
    const auto n = static_cast<std::int32_t>(word.size());
    while (i < n) {
        UChar32 c = 0;
        U8_NEXT(word.data(), i, n, c);
        if (c < 0) return false;
        if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) {
            ++letters;
            after_letter = true;
            joiner_pending = false;
        } else if ((c == '\'' || c == '-') && after_letter) {
            after_letter = false;
            joiner_pending = true;
        } else {
            return false;
        }
    }
    return letters > 0 && !joiner_pending;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string drop(const std::string& s, std::size_t n) { return s.substr(0, s.size() - n); }

bool is_vowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

// ---- English ----

std::vector<std::string> en_ing_forms(const std::string& w) {
    std::vector<std::string> forms{w + "ing"};
    if (ends_with(w, "e") && w.size() > 2) forms.push_back(drop(w, 1) + "ing");
    if (w.size() > 2 && !is_vowel(w.back()) && is_vowel(w[w.size() - 2])) forms.push_back(w + w.back() + "ing");
    return forms;
}

std::vector<std::string> en_ed_forms(const std::string& w) {
    std::vector<std::string> forms{w + "ed"};
    if (ends_with(w, "e")) forms.push_back(w + "d");
    if (ends_with(w, "y") && w.size() > 2 && !is_vowel(w[w.size() - 2])) forms.push_back(drop(w, 1) + "ied");
    if (w.size() > 2 && !is_vowel(w.back()) && is_vowel(w[w.size() - 2])) forms.push_back(w + w.back() + "ed");
    return forms;
}

std::vector<std::string> en_s_forms(const std::string& w) {
    std::vector<std::string> forms{w + "s", w + "es"};
    if (ends_with(w, "y") && w.size() > 2 && !is_vowel(w[w.size() - 2])) forms.push_back(drop(w, 1) + "ies");
    return forms;
}

bool any_in(const std::vector<std::string>& words, const WordSet& set) {
    for (auto& w : words)
        if (set.contains(w)) return true;
    return false;
}

bool en_inflected_shape(const std::string& w) {
    return ends_with(w, "s") || ends_with(w, "ed") || ends_with(w, "ing");
}

bool en_is_verb(const std::string& w, const WordSet& dict) {
    return !en_inflected_shape(w) && any_in(en_ing_forms(w), dict) &&
           (any_in(en_ed_forms(w), dict) || any_in(en_s_forms(w), dict));
}

bool en_is_adjective(const std::string& w, const WordSet& dict) {
    if (dict.contains(w + "ly")) return true;
    if (ends_with(w, "y") && dict.contains(drop(w, 1) + "ily")) return true;
    if (ends_with(w, "le") && dict.contains(drop(w, 1) + "y")) return true;
    if (dict.contains(w + "er") && dict.contains(w + "est")) return true;
    return ends_with(w, "e") && dict.contains(w + "r") && dict.contains(w + "st");
}

std::vector<std::string> en_all_forms(const std::string& w) {
    auto forms = en_s_forms(w);
    for (auto& f : en_ing_forms(w)) forms.push_back(f);
    for (auto& f : en_ed_forms(w)) forms.push_back(f);
    return forms;
}

// ---- German ----

// The stem of an infinitive whose -t form the dictionary has, else empty.
std::string de_infinitive_stem(const std::string& w, const WordSet& dict) {
    std::string stem;
    if (ends_with(w, "ern") || ends_with(w, "eln"))
        stem = drop(w, 1);
    else if (ends_with(w, "en"))
        stem = drop(w, 2);
    if (stem.size() < 2) return {};
    return dict.contains(stem + "t") || dict.contains(stem + "et") ? stem : std::string{};
}

std::vector<std::string> de_verb_forms(const std::string& stem) {
    std::vector<std::string> forms;
    for (const char* end : {"e", "st", "t", "te", "test", "ten", "tet", "end", "est", "et", "ete", "eten"})
        forms.push_back(stem + end);
    forms.push_back("ge" + stem + "t");
    forms.push_back("ge" + stem + "et");
    return forms;
}

bool de_is_adjective(const std::string& w, const WordSet& dict) {
    return dict.contains(w + "e") && dict.contains(w + "en") && dict.contains(w + "er") && dict.contains(w + "es");
}

std::vector<std::string> de_adjective_forms(const std::string& w) {
    std::vector<std::string> forms;
    for (const char* end : {"e", "en", "er", "es", "em", "ere", "eren", "erer", "ste", "sten", "ster", "stes"})
        forms.push_back(w + end);
    return forms;
}

// ---- Output ----

void write_words(std::ostream& out, const std::vector<std::string>& words) {
    constexpr std::size_t kLineBytes = 100;
    std::string line;
    for (auto& w : words) {
        if (!line.empty() && line.size() + 1 + w.size() > kLineBytes) {
            out << line << '\n';
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line += w;
    }
    if (!line.empty()) out << line << '\n';
}

struct Options {
    std::string lang, template_path, ranking, dict, exclude, output, review;
    std::size_t target = 0;
};

Options parse(int argc, char** argv) {
    Options o;
    std::map<std::string, std::string*> text{{"--lang", &o.lang},       {"--template", &o.template_path},
                                             {"--ranking", &o.ranking}, {"--dict", &o.dict},
                                             {"--exclude", &o.exclude}, {"--output", &o.output},
                                             {"--review", &o.review}};
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        if (key == "--target") {
            o.target = std::stoul(argv[i + 1]);
        } else if (auto it = text.find(key); it != text.end()) {
            *it->second = argv[i + 1];
        } else {
            die("unknown option " + key);
        }
    }
    if ((o.lang != "en" && o.lang != "de") || o.template_path.empty() || o.ranking.empty() || o.dict.empty() ||
        o.exclude.empty() || o.output.empty() || o.target == 0)
        die("usage: --lang en|de --template T --ranking R --dict D --exclude X --target N --output O [--review E]");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);
    const bool english = opt.lang == "en";
    const WordSet dict = read_set(opt.dict);

    WordSet excluded;
    for (auto& line : read_lines(opt.exclude)) {
        if (line.empty() || line.starts_with("#")) continue;
        std::istringstream words(line);
        for (std::string w; words >> w;) excluded.insert(lower(w));
    }

    // The template: comment lines, hand-kept words and markers, in order.
    struct Item {
        enum Kind { Comment, Words, Marker } kind;
        std::string text;                // comment line or marker name
        std::vector<std::string> words;  // hand-kept words
    };
    std::vector<Item> items;
    WordSet listed;
    std::size_t seed_count = 0;
    for (auto& line : read_lines(opt.template_path)) {
        if (line.starts_with("##") || line.find_first_not_of(" \t") == std::string::npos) continue;
        if (line.starts_with("#")) {
            items.push_back({Item::Comment, line, {}});
        } else if (line.starts_with("@")) {
            items.push_back({Item::Marker, line.substr(1), {}});
        } else {
            if (items.empty() || items.back().kind != Item::Words) items.push_back({Item::Words, {}, {}});
            std::istringstream words(line);
            for (std::string w; words >> w;) {
                std::size_t letters = 0;
                if (lower(w) != w || !letters_only(w, letters)) die("hand-kept word not lower-case letters: " + w);
                if (listed.insert(w).second) {
                    items.back().words.push_back(w);
                    ++seed_count;
                }
            }
        }
    }
    if (seed_count > opt.target) die("the hand-kept words alone exceed the target");

    // Ranked words, until the target is reached.
    std::vector<std::string> taken;
    const auto ranking = read_lines(opt.ranking);
    for (auto& raw : ranking) {
        if (listed.size() == opt.target) break;
        const std::string w = lower(raw);
        std::size_t letters = 0;
        if (!letters_only(w, letters) || letters < 2 || excluded.contains(w) || listed.contains(w)) continue;
        const bool known = english ? dict.contains(w) : dict.contains(w) || dict.contains(capitalised(w));
        if (!known) continue;
        listed.insert(w);
        taken.push_back(w);
    }
    if (listed.size() != opt.target) die("the ranking ran out before the target");

    if (!opt.review.empty()) {
        const WordSet names = read_set(opt.review);
        for (std::size_t i = 0; i < taken.size(); ++i)
            if (names.contains(capitalised(taken[i]))) std::cerr << "review " << opt.lang << ' ' << taken[i] << '\n';
    }

    // Sections of the taken words.
    WordSet taken_set(taken.begin(), taken.end());
    WordSet placed;
    std::unordered_map<std::string, std::vector<std::string>> buckets;
    auto place = [&](const std::string& bucket, const std::string& w) {
        if (placed.insert(w).second) buckets[bucket].push_back(w);
    };
    auto place_forms = [&](const std::string& bucket, const std::vector<std::string>& forms) {
        for (auto& f : forms)
            if (taken_set.contains(f)) place(bucket, f);
    };
    const std::size_t half = taken.size() / 2;

    if (english) {
        for (auto& w : taken)
            if (!placed.contains(w) && en_is_verb(w, dict)) {
                place("verbs", w);
                place_forms("verbs", en_all_forms(w));
            }
        for (auto& w : taken) {
            if (placed.contains(w) || !en_inflected_shape(w)) continue;
            for (auto& stem : {drop(w, 1), drop(w, w.size() > 2 ? 2 : 0), drop(w, w.size() > 3 ? 3 : 0),
                               ends_with(w, "ies") ? drop(w, 3) + "y" : std::string{},
                               ends_with(w, "ing") ? drop(w, 3) + "e" : std::string{},
                               ends_with(w, "ed") ? drop(w, 1) : std::string{}})
                if (!stem.empty() && stem != w && listed.contains(stem)) {
                    const auto forms = en_all_forms(stem);
                    if (std::find(forms.begin(), forms.end(), w) != forms.end()) {
                        place("forms", w);
                        break;
                    }
                }
        }
        for (std::size_t i = 0; i < taken.size(); ++i) {
            const auto& w = taken[i];
            if (placed.contains(w)) continue;
            const bool frequent = i < half;
            if (dict.contains(w + "'s"))
                place(frequent ? "nouns" : "more-nouns", w);
            else if (en_is_adjective(w, dict) || (!frequent && ends_with(w, "ly")))
                place(frequent ? "adjectives" : "more-adjectives", w);
            else
                place("rest", w);
        }
    } else {
        for (std::size_t i = 0; i < taken.size(); ++i) {
            const auto& w = taken[i];
            if (placed.contains(w)) continue;
            const bool frequent = i < half;
            if (!dict.contains(w) && dict.contains(capitalised(w))) {
                place(frequent ? "nouns" : "more-nouns", w);
            } else if (auto stem = de_infinitive_stem(w, dict); !stem.empty()) {
                place(frequent ? "verbs" : "more-verbs", w);
                place_forms(frequent ? "verbs" : "more-verbs", de_verb_forms(stem));
            } else if (de_is_adjective(w, dict)) {
                place(frequent ? "adjectives" : "more-adjectives", w);
                place_forms(frequent ? "adjectives" : "more-adjectives", de_adjective_forms(w));
            }
        }
        // Forms whose base is not on the list.
        for (std::size_t i = 0; i < taken.size(); ++i) {
            const auto& w = taken[i];
            if (placed.contains(w)) continue;
            const bool frequent = i < half;
            bool verb_form = false;
            for (const char* end : {"e", "st", "t", "te", "ten", "et", "est"})
                if (ends_with(w, end) && w.size() > std::char_traits<char>::length(end) + 2 &&
                    dict.contains(drop(w, std::char_traits<char>::length(end)) + "en")) {
                    verb_form = true;
                    break;
                }
            bool adjective_form = false;
            for (const char* end : {"e", "en", "er", "es", "em"})
                if (ends_with(w, end) && de_is_adjective(drop(w, std::char_traits<char>::length(end)), dict)) {
                    adjective_form = true;
                    break;
                }
            if (verb_form)
                place(frequent ? "verbs" : "more-verbs", w);
            else if (adjective_form)
                place(frequent ? "adjectives" : "more-adjectives", w);
            else
                place("more-adjectives", w);
        }
    }

    std::ostringstream out;
    WordSet used_markers;
    for (auto& item : items) {
        switch (item.kind) {
        case Item::Comment: out << item.text << '\n'; break;
        case Item::Words: write_words(out, item.words); break;
        case Item::Marker:
            used_markers.insert(item.text);
            write_words(out, buckets[item.text]);
            break;
        }
    }
    for (auto& [name, words] : buckets)
        if (!words.empty() && !used_markers.contains(name)) die("the template has no @" + name);

    const std::string tmp = opt.output + ".tmp";
    {
        std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
        file << out.str();
        if (!file.flush()) die("cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), opt.output.c_str()) != 0) die("cannot write " + opt.output);
    return 0;
}
