#pragma once
// The recordings every export is read back with: a two-hour German meeting
// whose title and text hold what file formats like to eat (umlauts, ß,
// quotes, emoji, Hebrew and Arabic with a ligature, a script no face draws,
// a long URL, markup characters of every kind), a
// one-line dictation, and an empty transcript whose title is unsafe as a
// file name.

#include <cstdint>
#include <string>
#include <vector>

#include "dovar/library/vorgang.hpp"

namespace dovar::processing_test {

// 2025-03-07 09:41:20 UTC.
inline constexpr std::uint64_t kAwkwardRecordedMs = 1'741'340'480'000;
inline constexpr std::string_view kLongUrl =
    "https://protokolle.beispiel.example.org/arbeitsgruppen/datenschutz-und-informationssicherheit/2025/"
    "sitzung_03?anlage=3&teil=2";

// Segment texts that readers mistake for markup or cannot draw; every one
// is a paragraph of its own in the meeting.
inline std::vector<std::string> awkward_texts() {
    return {
        "Grüße aus Köln: die Straße heißt „Übermorgen“, nicht »Ärger« oder 'Äußeres'.",
        "Zeichen wie * _ # < > | & --> und 1 < 2 | x müssen bleiben.",
        "Ein Emoji 😀 und ein Daumen 👍 und eine Rakete 🚀 mitten im Satz.",
        "Auf Hebräisch שלום עולם und auf Arabisch مرحبا بالعالم gesagt.",
        "Die Adresse " + std::string(kLongUrl) + " bitte lesen.",
        "<!-- versteckt --> bleibt sichtbar, &amp; und &copy; bleiben wörtlich.",
        "**fett** bleibt **so** und <u>unterstrichen</u> auch, [Link](x) ebenso.",
        "Ein einzelnes * Sternchen und ein _ Strich.",
        "---",
        "1. Punkt am Anfang",
        "- Strich am Anfang",
        "+ Plus am Anfang",
        "***",
        "<>",
        "-->",
        "# Keine Überschrift",
        "> kein Zitat",
        "`kein Code` und ~~kein Strich~~",
        "=====",
        "12) Klammer am Anfang",
        "Zum Abschied السلام und auf Syrisch ܫܠܡܐ, das keine Schrift hier zeichnet.",
    };
}

inline std::vector<std::string> meeting_sentences() {
    return {
        "Dann fangen wir mit dem Bericht aus der letzten Woche an.",
        "Ja.",
        "Die Zahlen für das dritte Quartal liegen inzwischen vollständig vor und sehen besser aus als erwartet, "
        "vor allem bei den Verträgen mit den Stadtwerken und beim Wartungsgeschäft in Düsseldorf.",
        "Gut.",
        "Können wir das bis Freitag schriftlich haben?",
        "Ich schicke euch die Übersicht heute Abend, zusammen mit den offenen Punkten.",
        "Wer übernimmt die Abstimmung mit der Rechtsabteilung?",
    };
}

inline Segment awkward_segment(double start, double end, std::string text, std::uint32_t speaker) {
    Segment s;
    s.start = start;
    s.end = end;
    s.text = std::move(text);
    s.display = s.text;  // loading would fill in a cleaned one
    s.speaker = speaker;
    return s;
}

// About 1,300 segments of two speakers over two hours: the awkward texts
// every 40 segments, one-word answers of 0.3 s, two segments with the same
// start and one of 12 s.
inline Vorgang awkward_meeting() {
    Vorgang v;
    v.kind = VorgangKind::Recording;
    v.status = VorgangStatus::Done;
    // A title as a user types it, with what formats like to eat; short
    // enough that loading keeps it as typed.
    v.title = "Köln \"Q3\" #2 1<2&copy;_x_|--> 😀 שלום";
    v.recordedMs = kAwkwardRecordedMs;
    v.durationSeconds = 7200;
    const auto awkward = awkward_texts();
    const auto sentences = meeting_sentences();
    double t = 0.0;
    std::size_t next_awkward = 0;
    for (std::size_t k = 0; t < 7190.0; ++k) {
        const std::uint32_t speaker = static_cast<std::uint32_t>(k % 2);
        std::string text = k % 40 == 5 ? awkward[next_awkward++ % awkward.size()] : sentences[k % sentences.size()];
        const bool short_answer = text.size() <= 4;
        double length = short_answer ? 0.3 : 4.0 + static_cast<double>(text.size()) / 40.0;
        if (k == 200) {
            text = "Das war eine lange Wortmeldung ohne Pause, in der sehr viele Dinge zur Sprache kamen, die wir "
                   "später noch einmal genauer besprechen sollten.";
            length = 12.0;
        }
        // Two people at once: the same start as the segment before.
        const double start = k == 101 ? v.segments.back().start : t;
        v.segments.push_back(awkward_segment(start, start + length, std::move(text), speaker));
        t = start + length + 0.1;
    }
    v.text = "Der gespeicherte Text weicht von den Segmenten ab.";
    return v;
}

inline Vorgang awkward_dictation() {
    Vorgang v;
    v.kind = VorgangKind::Dictation;
    v.status = VorgangStatus::Done;
    v.title = "Diktat Weiß";
    v.recordedMs = kAwkwardRecordedMs;
    v.durationSeconds = 3;
    v.segments.push_back(awkward_segment(0.0, 2.5, "Bitte * und <b> und & so lassen.", 0));
    v.text = "bitte * und <b> und & so lassen";
    return v;
}

inline Vorgang awkward_empty() {
    Vorgang v;
    v.kind = VorgangKind::Recording;
    v.status = VorgangStatus::Done;
    v.title = " ... / : * ? \" < > | ";
    v.recordedMs = kAwkwardRecordedMs;
    return v;
}

}  // namespace dovar::processing_test
