#include "dovar/text/spoken_commands.hpp"

namespace dovar::text {

namespace {
constinit const LazyRegex kNumberWord(
    "^(?:\\d+[.,]?\\d*|eins|zwei|drei|vier|fünf|sechs|sieben|acht|neun|zehn|elf|zwölf"
    "|one|two|three|four|five|six|seven|eight|nine|ten)$");
}  // namespace

const Regex* number_word_pattern() { return kNumberWord.get(); }

}  // namespace dovar::text
