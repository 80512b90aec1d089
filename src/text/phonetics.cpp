/*
 * Turns words into keys that are equal when the words sound alike, using Kölner Phonetik for
 * German and Double Metaphone for other languages. Both start from the upper-cased letters alone.
 * The German code gives each letter a digit from its neighbours and then thins the digits out.
 * Metaphone walks an index through a padded copy of the word: each rule adds to a main and an
 * alternate key and says where to go on. A Metaphone object serves one run, which moves its keys
 * out.
 */
#include "dovar/text/phonetics.hpp"

#include <initializer_list>
#include <string>

#include "dovar/common/utf8.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::text {

namespace {

// The letters of the text, upper-cased with the full mapping.
std::u32string upper_letters(std::string_view text) {
    // Blanks, hyphens and digits are dropped here, so several words are coded as one. The result
    // is decoded again because upper-casing can change the number of letters: "ß" becomes "SS".
    std::string letters;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto step = utf8_decode_step(text, pos);
        if (is_alphabetic(step.scalar)) letters.append(text.substr(pos, step.length));
        pos += step.length;
    }
    const std::string upper = to_uppercase(letters);
    std::u32string out;
    for (std::size_t pos = 0; pos < upper.size();) {
        const auto step = utf8_decode_step(upper, pos);
        out.push_back(step.scalar);
        pos += step.length;
    }
    return out;
}

// ---- Kölner Phonetik ----

bool one_of(char c, std::string_view set) { return c != 0 && set.find(c) != std::string_view::npos; }

// Expects only A to Z. The character '0' is the code for a vowel, while a zero byte means the
// letter has no code; the caller must keep the two apart.
char cologne_digit(const std::string& s, std::size_t i) {
    const char c = s[i];
    const char prev = i > 0 ? s[i - 1] : 0;
    const char next = i + 1 < s.size() ? s[i + 1] : 0;
    switch (c) {
    case 'A': case 'E': case 'I': case 'J': case 'O': case 'U': case 'Y': return '0';
    case 'H': return 0;
    case 'B': return '1';
    // "PH" sounds like F and so gets F's digit; the H after it adds nothing.
    case 'P': return next == 'H' ? '3' : '1';
    // Before C, S or Z the pair is one hissing sound: in "TZ" both letters give 8, which later
    // collapses to a single 8.
    case 'D': case 'T': return one_of(next, "CSZ") ? '8' : '2';
    case 'F': case 'V': case 'W': return '3';
    case 'G': case 'K': case 'Q': return '4';
    case 'C':
        // At the start L and R also make the C hard: "Carl" gives the raw digits 4075 and the code
        // 475.
        if (i == 0) return one_of(next, "AHKLOQRUX") ? '4' : '8';
        // Inside a word S or Z before the C wins over the letter after it, so "SCH" gives 8 and 8,
        // in the end one 8.
        return one_of(next, "AHKOQUX") && !one_of(prev, "SZ") ? '4' : '8';
    // After C, K or Q the 4 is already written and only the 8 is missing. Otherwise two digits are
    // due, more than one char can hold, so the caller expands the mark.
    case 'X': return one_of(prev, "CKQ") ? '8' : 'x';  // 'x' stands for "48"
    case 'L': return '5';
    case 'M': case 'N': return '6';
    case 'R': return '7';
    case 'S': case 'Z': return '8';
    default: return 0;
    }
}

// ---- Double Metaphone ----

class Metaphone {
public:
    explicit Metaphone(std::u32string letters) : length_(static_cast<int>(letters.size())), s_(std::move(letters)) {
        // Trailing blanks, as the rules test for a word end with " ".
        s_.append(U"     ");
        // The last real letter, not counting the padding; -1 for an empty word, for which run()
        // returns two empty keys.
        last_ = length_ - 1;
        // Decided once from the whole word, since a W or K anywhere changes how G, J, R, S and Z
        // are coded elsewhere in it.
        slavo_germanic_ = s_.find(U'W') != std::u32string::npos || s_.find(U'K') != std::u32string::npos ||
                          s_.find(U"CZ") != std::u32string::npos || s_.find(U"WITZ") != std::u32string::npos;
    }

    PhoneticKey run();

private:
    // Gives 0 outside the buffer, which equals no letter, so rules can look before the start or
    // past the end without a check of their own.
    char32_t at(int i) const { return i < 0 || i >= static_cast<int>(s_.size()) ? 0 : s_[static_cast<std::size_t>(i)]; }

    // Whether one of the given strings (all of length n) starts at i.
    bool string_at(int i, int n, std::initializer_list<std::u32string_view> options) const {
        // A start before the word counts as no match, even if the later letters would fit. An
        // option whose length isn't n can never match.
        if (i < 0 || i + n > static_cast<int>(s_.size())) return false;
        const std::u32string_view here = std::u32string_view{s_}.substr(static_cast<std::size_t>(i),
                                                                         static_cast<std::size_t>(n));
        for (auto option : options)
            if (here == option) return true;
        return false;
    }

    bool is_vowel(int i) const {
        // Y counts as a vowel, but accented letters and umlauts do not, so beside one of them a
        // rule sees a consonant.
        const char32_t c = at(i);
        return c == U'A' || c == U'E' || c == U'I' || c == U'O' || c == U'U' || c == U'Y';
    }

    // Past the letter at i; a doubled letter is coded once.
    int skip_double(int i) const { return i + (at(i + 1) == at(i) ? 2 : 1); }

    bool germanic_start() const { return string_at(0, 4, {U"VAN ", U"VON "}) || string_at(0, 3, {U"SCH"}); }

    void add(std::string_view both) {
        primary_ += both;
        alternate_ += both;
    }
    // An empty string leaves that key as it is, so the two keys can differ in length. Neither is
    // cut to a fixed size.
    void add(std::string_view main, std::string_view alt) {
        primary_ += main;
        alternate_ += alt;
    }

    // Each step method adds the codes for the letter at i and returns the index to go on from.
    // That must be greater than i, or the loop in run() would not end. Inside a step the first
    // rule that fits returns, so special cases have to stand before general ones.
    int step_c(int i);
    int step_g(int i);
    int step_j(int i);
    int step_s(int i);
    int step_t(int i);
    int step_w(int i);

    // Must stay declared before s_: members are initialised in this order, and the size has to be
    // read before the letters are moved away.
    int length_;
    int last_ = 0;
    std::u32string s_;
    bool slavo_germanic_ = false;
    std::string primary_;
    std::string alternate_;
};

PhoneticKey Metaphone::run() {
    int i = 0;
    // The first letter of these pairs is silent, so coding starts at the second. "knight" begins
    // at the N and gives "NT".
    if (string_at(0, 2, {U"GN", U"KN", U"PN", U"WR", U"PS"})) i = 1;
    if (at(0) == U'X') {
        add("S");  // "Xavier"
        i = 1;
    }
    while (i < length_) {
        const char32_t c = at(i);
        switch (c) {
        // Vowels count only at the start, where each becomes "A"; later ones matter just as
        // neighbours.
        case U'A': case U'E': case U'I': case U'O': case U'U': case U'Y':
            if (i == 0) add("A");
            i += 1;
            break;
        case U'B':
            add("P");
            i = skip_double(i);
            break;
        case U'Ç':
            add("S");
            i += 1;
            break;
        case U'C': i = step_c(i); break;
        case U'D':
            // Before I, E or Y the step also passes that vowel, which has no code of its own
            // there: "edge" gives "AJ", "edgar" gives "ATKR".
            if (string_at(i, 2, {U"DG"})) {
                if (string_at(i + 2, 1, {U"I", U"E", U"Y"})) {
                    add("J");  // "edge"
                    i += 3;
                } else {
                    add("TK");  // "edgar"
                    i += 2;
                }
            } else if (string_at(i, 2, {U"DT", U"DD"})) {
                add("T");
                i += 2;
            } else {
                add("T");
                i += 1;
            }
            break;
        case U'F':
            add("F");
            i = skip_double(i);
            break;
        case U'G': i = step_g(i); break;
        case U'H':
            // Kept only first or between vowels, and before a vowel.
            if ((i == 0 || is_vowel(i - 1)) && is_vowel(i + 1)) {
                add("H");
                // Passes the vowel after the H as well, since it would add nothing.
                i += 2;
            } else {
                i += 1;
            }
            break;
        case U'J': i = step_j(i); break;
        case U'K':
            add("K");
            i = skip_double(i);
            break;
        case U'L':
            if (at(i + 1) == U'L') {
                // Spanish "cabrillo", "gallegos"
                if ((i == length_ - 3 && string_at(i - 1, 4, {U"ILLO", U"ILLA", U"ALLE"})) ||
                    ((string_at(last_ - 1, 2, {U"AS", U"OS"}) || string_at(last_, 1, {U"A", U"O"})) &&
                     string_at(i - 1, 4, {U"ALLE"}))) {
                    // The alternate key drops the sound: "cabrillo" gives "KPRL" and "KPR". The
                    // break leaves the switch, so the plain L below isn't added too.
                    add("L", "");
                    i += 2;
                    break;
                }
                i += 2;
            } else {
                i += 1;
            }
            add("L");
            break;
        // A silent B after "UM" is passed together with the M, so "dumb" gives "TM" and not "TMP".
        case U'M':
            // "dumb", "thumb", "plumber"
            if ((string_at(i - 1, 3, {U"UMB"}) && (i + 1 == last_ || string_at(i + 2, 2, {U"ER"}))) ||
                at(i + 1) == U'M')
                i += 2;
            else
                i += 1;
            add("M");
            break;
        case U'N':
            add("N");
            i = skip_double(i);
            break;
        case U'Ñ':
            add("N");
            i += 1;
            break;
        case U'P':
            if (at(i + 1) == U'H') {
                add("F");
                i += 2;
            } else {
                add("P");  // "campbell", "raspberry"
                // A B after the P is not heard: "campbell" gives "KMPL".
                i += string_at(i + 1, 1, {U"P", U"B"}) ? 2 : 1;
            }
            break;
        case U'Q':
            add("K");
            i = skip_double(i);
            break;
        // After "IE" at the word's end the main key leaves the R out: "rogier" gives "RJ" and
        // "RJR".
        case U'R':
            // French "rogier", but not "hochmeier"
            if (i == last_ && !slavo_germanic_ && string_at(i - 2, 2, {U"IE"}) &&
                !string_at(i - 4, 2, {U"ME", U"MA"}))
                add("", "R");
            else
                add("R");
            i = skip_double(i);
            break;
        case U'S': i = step_s(i); break;
        case U'T': i = step_t(i); break;
        case U'V':
            add("F");
            i = skip_double(i);
            break;
        case U'W': i = step_w(i); break;
        case U'X':
            // French "breaux"
            if (!(i == last_ && (string_at(i - 3, 3, {U"IAU", U"EAU"}) || string_at(i - 2, 2, {U"AU", U"OU"}))))
                add("KS");
            i += string_at(i + 1, 1, {U"C", U"X"}) ? 2 : 1;
            break;
        case U'Z':
            if (at(i + 1) == U'H') {
                add("J");  // Pinyin "zhao"
                i += 2;
                break;
            }
            // "pizza" gives "PS" and "PTS". In a word marked as Slavo-Germanic the TS sound is
            // offered too, unless a T before the Z has already been coded.
            if (string_at(i + 1, 2, {U"ZO", U"ZI", U"ZA"}) || (slavo_germanic_ && i > 0 && at(i - 1) != U'T'))
                add("S", "TS");
            else
                add("S");
            i = skip_double(i);
            break;
        // Letters without a rule, such as umlauts or other scripts, add nothing; a word made only
        // of them has empty keys.
        default: i += 1; break;
        }
    }
    return {std::move(primary_), std::move(alternate_)};
}

int Metaphone::step_c(int i) {
    // Germanic "bacher", "macher"
    if (i > 1 && !is_vowel(i - 2) && string_at(i - 1, 3, {U"ACH"}) && at(i + 2) != U'I' &&
        (at(i + 2) != U'E' || string_at(i - 2, 6, {U"BACHER", U"MACHER"}))) {
        // "macher" gets here by the exception for its E and gives "MKR". In "teacher" a vowel
        // stands two before the C, so it goes on to the general CH rules and gets "X" with "K".
        add("K");
        return i + 2;
    }
    if (i == 0 && string_at(i, 6, {U"CAESAR"})) {
        add("S");
        return i + 2;
    }
    // Has to come before the general CH test, which would take the same letters.
    if (string_at(i, 4, {U"CHIA"})) {  // Italian "chianti"
        add("K");
        return i + 2;
    }
    if (string_at(i, 2, {U"CH"})) {
        if (i > 0 && string_at(i, 4, {U"CHAE"})) {  // "michael"
            add("K", "X");
            return i + 2;
        }
        // Greek roots: "chemistry", "chorus", but not "chore"
        if (i == 0 &&
            (string_at(i + 1, 5, {U"HARAC", U"HARIS"}) || string_at(i + 1, 3, {U"HOR", U"HYM", U"HIA", U"HEM"})) &&
            !string_at(0, 5, {U"CHORE"})) {
            // "chorus" gets its K here, while "chore" is held back and ends as "X" below.
            add("K");
            return i + 2;
        }
        // Germanic, Greek or otherwise "ch" for the "kh" sound
        if (germanic_start() || string_at(i - 2, 6, {U"ORCHES", U"ARCHIT", U"ORCHID"}) ||
            string_at(i + 2, 1, {U"T", U"S"}) ||
            ((string_at(i - 1, 1, {U"A", U"O", U"U", U"E"}) || i == 0) &&
             string_at(i + 2, 1, {U"L", U"R", U"N", U"M", U"B", U"H", U"F", U"V", U"W", U" "}))) {
            add("K");
        } else if (i > 0) {
            if (string_at(0, 2, {U"MC"}))
                add("K");  // "McHugh"
            else
                add("X", "K");
        } else {
            add("X");
        }
        return i + 2;
    }
    if (string_at(i, 2, {U"CZ"}) && !string_at(i - 2, 4, {U"WICZ"})) {  // "czerny"
        add("S", "X");
        return i + 2;
    }
    // Tested before the CC rule, as "focaccia" has both patterns; it gives "FKX".
    if (string_at(i + 1, 3, {U"CIA"})) {  // "focaccia"
        add("X");
        return i + 3;
    }
    // In "McClellan" the first C belongs to the prefix, so the pair is left to the hard C at the
    // end of this method.
    if (string_at(i, 2, {U"CC"}) && !(i == 1 && at(0) == U'M')) {  // not "McClellan"
        if (string_at(i + 2, 1, {U"I", U"E", U"H"}) && !string_at(i + 2, 2, {U"HU"})) {
            // "accident", "accede", "succeed" against "bacci", "bertucci"
            if ((i == 1 && at(i - 1) == U'A') || string_at(i - 1, 5, {U"UCCEE", U"UCCES"}))
                add("KS");
            else
                add("X");
            // Passes both Cs and the letter that decided their sound: "accident" gives "AKSTNT",
            // "bacci" gives "PX".
            return i + 3;
        }
        add("K");
        return i + 2;
    }
    if (string_at(i, 2, {U"CK", U"CG", U"CQ"})) {
        add("K");
        return i + 2;
    }
    if (string_at(i, 2, {U"CI", U"CE", U"CY"})) {
        if (string_at(i, 3, {U"CIO", U"CIE", U"CIA"}))
            add("S", "X");  // Italian against English
        else
            add("S");
        return i + 2;
    }
    add("K");
    // "mac caffrey", "mac gregor"
    if (string_at(i + 1, 2, {U" C", U" Q", U" G"})) return i + 3;
    if (string_at(i + 1, 1, {U"C", U"K", U"Q"}) && !string_at(i + 1, 2, {U"CE", U"CI"})) return i + 2;
    return i + 1;
}

int Metaphone::step_g(int i) {
    if (at(i + 1) == U'H') {
        // After a consonant the GH is a plain K. Past this test the G is either first in the word
        // or follows a vowel, and the rules below build on that.
        if (i > 0 && !is_vowel(i - 1)) {
            add("K");
            return i + 2;
        }
        if (i == 0) {  // "ghislane", "ghiradelli"
            add(at(i + 2) == U'I' ? "J" : "K");
            return i + 2;
        }
        // Parker's rule: "hugh", "bough", "broughton"
        if ((i > 1 && string_at(i - 2, 1, {U"B", U"H", U"D"})) || (i > 2 && string_at(i - 3, 1, {U"B", U"H", U"D"})) ||
            (i > 3 && string_at(i - 4, 1, {U"B", U"H"})))
            return i + 2;
        // "laugh", "mclaughlin", "cough", "rough", "tough"
        if (i > 2 && at(i - 1) == U'U' && string_at(i - 3, 1, {U"C", U"G", U"L", U"R", U"T"}))
            add("F");
        else if (i > 0 && at(i - 1) != U'I')
            add("K");
        return i + 2;
    }
    // The N is passed with the G, so each branch has to write its code as well. "cagney" gives
    // "KKN" in both keys.
    if (at(i + 1) == U'N') {
        if (i == 1 && is_vowel(0) && !slavo_germanic_)
            add("KN", "N");
        else if (!string_at(i + 2, 2, {U"EY"}) && at(i + 1) != U'Y' && !slavo_germanic_)
            add("N", "KN");  // not "cagney"
        else
            add("KN");
        return i + 2;
    }
    if (string_at(i + 1, 2, {U"LI"}) && !slavo_germanic_) {  // "tagliaro"
        // Covers the L too, which the alternate key keeps alone: "tagliaro" gives "TKLR" and
        // "TLR".
        add("KL", "L");
        return i + 2;
    }
    // -ges-, -gep-, -gel-, -gie- at the start
    if (i == 0 && (at(i + 1) == U'Y' || string_at(i + 1, 2, {U"ES", U"EP", U"EB", U"EL", U"EY", U"IB", U"IL", U"IN",
                                                           U"IE", U"EI", U"ER"}))) {
        add("K", "J");
        return i + 2;
    }
    // -ger-, -gy-
    if ((string_at(i + 1, 2, {U"ER"}) || at(i + 1) == U'Y') && !string_at(0, 6, {U"DANGER", U"RANGER", U"MANGER"}) &&
        !string_at(i - 1, 1, {U"E", U"I"}) && !string_at(i - 1, 3, {U"RGY", U"OGY"})) {
        // Both readings of the G are kept: "berger" gives "PRKR" and "PRJR".
        add("K", "J");
        return i + 2;
    }
    // Italian "biaggi"
    if (string_at(i + 1, 1, {U"E", U"I", U"Y"}) || string_at(i - 1, 4, {U"AGGI", U"OGGI"})) {
        // A Germanic start or a following "ET" makes the G hard, and this is asked before the
        // French ending and the Italian default. "biaggi" takes the default and gives "PJ" and
        // "PK".
        if (germanic_start() || string_at(i + 1, 2, {U"ET"}))
            add("K");
        else if (string_at(i + 1, 4, {U"IER "}))
            add("J");  // French ending
        else
            add("J", "K");
        return i + 2;
    }
    add("K");
    return at(i + 1) == U'G' ? i + 2 : i + 1;
}

int Metaphone::step_j(int i) {
    // Spanish "jose", "san jacinto"
    if (string_at(i, 4, {U"JOSE"}) || string_at(0, 4, {U"SAN "})) {
        // The blank after "JOSE" comes from the padding, so the name alone gets "H" in both keys,
        // while "joseph" gets "J" and "H".
        if ((i == 0 && at(i + 4) == U' ') || string_at(0, 4, {U"SAN "}))
            add("H");
        else
            add("J", "H");
        return i + 1;
    }
    if (i == 0 && !string_at(i, 4, {U"JOSE"})) {
        // The alternate reads the J as a vowel-like Y: "jan" gives "JN" and "AN".
        add("J", "A");  // "Yankelovich" against "Jankelowicz"
    } else if (is_vowel(i - 1) && !slavo_germanic_ && (at(i + 1) == U'A' || at(i + 1) == U'O')) {
        add("J", "H");  // Spanish "bajador"
    } else if (i == last_) {
        add("J", "");
    } else if (!string_at(i + 1, 1, {U"L", U"T", U"K", U"S", U"N", U"M", U"B", U"Z"}) &&
               !string_at(i - 1, 1, {U"S", U"K", U"L"})) {
        add("J");
    }
    return at(i + 1) == U'J' ? i + 2 : i + 1;
}

int Metaphone::step_s(int i) {
    // The S is silent and adds nothing: "island" gives "ALNT".
    if (string_at(i - 1, 3, {U"ISL", U"YSL"})) return i + 1;  // "island", "isle", "carlisle"
    if (i == 0 && string_at(i, 5, {U"SUGAR"})) {
        add("X", "S");
        return i + 1;
    }
    if (string_at(i, 2, {U"SH"})) {
        // Germanic
        add(string_at(i + 1, 4, {U"HEIM", U"HOEK", U"HOLM", U"HOLZ"}) ? "S" : "X");
        return i + 2;
    }
    if (string_at(i, 3, {U"SIO", U"SIA"}) || string_at(i, 4, {U"SIAN"})) {  // Italian and Armenian
        if (!slavo_germanic_)
            add("S", "X");
        else
            add("S");
        return i + 3;
    }
    // German and anglicised: "smith" against "schmidt", "snider" against
    // "schneider"; Slavic -sz-
    if ((i == 0 && string_at(i + 1, 1, {U"M", U"N", U"L", U"W"})) || string_at(i + 1, 1, {U"Z"})) {
        // This is where spellings of one name meet: "smith" gives "SM0" and "XMT", "schmidt" gives
        // "XMT" and "SMT", so the alternate of the first equals the main key of the second.
        add("S", "X");
        return string_at(i + 1, 1, {U"Z"}) ? i + 2 : i + 1;
    }
    if (string_at(i, 2, {U"SC"})) {
        // Schlesinger's rule
        if (at(i + 2) == U'H') {
            // Dutch "school", "schooner"; "schermerhorn", "schenker"
            if (string_at(i + 3, 2, {U"OO", U"ER", U"EN", U"UY", U"ED", U"EM"})) {
                // "schenker" may be said either way and keeps both codes; "school" has only the
                // hard one.
                if (string_at(i + 3, 2, {U"ER", U"EN"}))
                    add("X", "SK");
                else
                    add("SK");
                return i + 3;
            }
            if (i == 0 && !is_vowel(3) && at(3) != U'W')
                add("X", "S");
            else
                add("X");
            return i + 3;
        }
        if (string_at(i + 2, 1, {U"I", U"E", U"Y"})) {
            add("S");
            return i + 3;
        }
        add("SK");
        return i + 3;
    }
    // French "resnais", "artois"
    if (i == last_ && string_at(i - 2, 2, {U"AI", U"OI"}))
        add("", "S");
    else
        add("S");
    return string_at(i + 1, 1, {U"S", U"Z"}) ? i + 2 : i + 1;
}

int Metaphone::step_t(int i) {
    // Moves on to the N, which is coded by its own case: "nation" gives "NXN".
    if (string_at(i, 4, {U"TION"})) {
        add("X");
        return i + 3;
    }
    if (string_at(i, 3, {U"TIA", U"TCH"})) {
        add("X");
        return i + 3;
    }
    if (string_at(i, 2, {U"TH"}) || string_at(i, 3, {U"TTH"})) {
        // "thomas", "thames", or Germanic
        if (string_at(i + 2, 2, {U"OM", U"AM"}) || germanic_start())
            add("T");
        else
            add("0", "T");
        // For "TTH" this lands on the H, which adds nothing after a T.
        return i + 2;
    }
    add("T");
    return string_at(i + 1, 1, {U"T", U"D"}) ? i + 2 : i + 1;
}

int Metaphone::step_w(int i) {
    if (string_at(i, 2, {U"WR"})) {
        add("R");
        return i + 2;
    }
    // Adds the code for a W at the start without returning, as the rules below still apply.
    // "wasserman" gives "ASRMN" and "FSRMN", the second being the key of "vasserman".
    if (i == 0 && (is_vowel(i + 1) || string_at(i, 2, {U"WH"}))) {
        // "Wasserman" against "Vasserman", "Uomo" against "Womo"
        if (is_vowel(i + 1))
            add("A", "F");
        else
            add("A");
    }
    // "Arnow" against "Arnoff"
    if ((i == last_ && is_vowel(i - 1)) || string_at(i - 1, 5, {U"EWSKI", U"EWSKY", U"OWSKI", U"OWSKY"}) ||
        string_at(0, 3, {U"SCH"})) {
        // Only the alternate hears an F here, which lets "arnow" meet "arnoff".
        add("", "F");
        return i + 1;
    }
    if (string_at(i, 4, {U"WICZ", U"WITZ"})) {  // Polish "filipowicz"
        add("TS", "FX");
        return i + 4;
    }
    return i + 1;
}

}  // namespace

std::string cologne_phonetic(std::string_view text) {
    std::string letters;
    for (char32_t c : upper_letters(text)) {
        // Umlauts take the code of their base vowel; without this the A to Z filter would drop
        // them, as it does other accented letters.
        if (c == U'Ä') c = U'A';
        if (c == U'Ö') c = U'O';
        if (c == U'Ü') c = U'U';
        if (c >= U'A' && c <= U'Z') letters.push_back(static_cast<char>(c));
    }
    // Raw digits, with H giving none; then runs collapse and vowels go
    // except at the start.
    std::string raw;
    for (std::size_t i = 0; i < letters.size(); ++i) {
        // The H is still in the letters and so can steer its neighbours, although it leaves no
        // digit behind.
        const char d = cologne_digit(letters, i);
        if (d == 'x')
            raw += "48";
        else if (d != 0)
            raw += d;
    }
    std::string code;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // Compared with the raw digits and not with the code so far, so a vowel keeps equal digits
        // apart: "Lola" is 5050 and gives 55, while "LL" gives one 5. "Müller-Lüdenscheidt" gives
        // 65752682.
        if (i > 0 && raw[i] == raw[i - 1]) continue;
        if (raw[i] == '0' && i > 0) continue;
        code += raw[i];
    }
    return code;
}

PhoneticKey double_metaphone(std::string_view text) { return Metaphone(upper_letters(text)).run(); }

PhoneticKey phonetic_word_key(std::string_view text, RecordingLanguage language) {
    if (language == RecordingLanguage::De) {
        std::string code = cologne_phonetic(text);
        // The German code has no second reading, so both keys are the same.
        return {code, code};
    }
    return double_metaphone(text);
}

}  // namespace dovar::text
