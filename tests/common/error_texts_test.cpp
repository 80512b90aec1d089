// The error codes' texts: every code has its English and German text, and
// each stands in exactly one place of the bundles of a language.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/json_value.hpp"
#include "dovar/common/texts.hpp"
#include "texts_support.h"

namespace dovar {
namespace {

// One expected row. The views point at string literals, so they stay valid for the whole run.
struct ErrorText {
    std::string_view code;
    std::string_view place;  // the group that holds the text
    // Both texts are kept as they stand in the bundles, with {detail} still unfilled, because the
    // lookups are compared before any value is inserted.
    std::string_view en;
    std::string_view de;
};

// The expected texts are written out here instead of being read from the bundles, so a changed
// wording fails until the row is changed too. The place can't be derived from the code: E-EDIT-01,
// E-PEOPLE-01, E-SPEAKER-01 and E-DEDIV-01 all belong to transcript.errors. The order of the rows
// has no effect, since the tests look each one up or compare sets.
constexpr ErrorText kErrorTexts[] = {
    {"E-ACCOUNT-01", "account.errors", "No connection to Dovar Cloud. Check your internet connection.",
     "Keine Verbindung zur Dovar Cloud. Prüfe Deine Internetverbindung."},
    {"E-ACCOUNT-02", "account.errors", "Signing in didn’t work. Please try again.",
     "Die Anmeldung hat nicht geklappt. Versuche es noch einmal."},
    {"E-ACCOUNT-03", "account.errors", "Signing in took too long. Please start again.",
     "Die Anmeldung hat zu lange gedauert. Starte sie noch einmal."},
    {"E-ACCOUNT-04", "account.errors", "Please sign in again.",
     "Bitte melde Dich wieder an."},
    {"E-ACCOUNT-05", "account.errors", "This device was blocked.",
     "Dieses Gerät wurde gesperrt."},
    {"E-ACCOUNT-06", "account.errors", "Dovar Cloud declined: {detail}",
     "Die Dovar Cloud hat abgelehnt: {detail}"},
    {"E-ACCOUNT-07", "account.errors", "The Dovar Cloud address is invalid.",
     "Die Adresse der Dovar Cloud ist ungültig."},
    {"E-ACCOUNT-08", "account.errors", "Sign-in cancelled.",
     "Anmeldung abgebrochen."},
    {"E-APP-01", "native.errors", "Something went wrong inside the app.",
     "In der App ist etwas schiefgelaufen."},
    {"E-APP-02", "native.errors", "A file could not be read or written ({detail}).",
     "Eine Datei konnte nicht gelesen oder geschrieben werden ({detail})."},
    {"E-APP-03", "native.errors", "Stored data could not be read.",
     "Gespeicherte Daten ließen sich nicht lesen."},
    {"E-APP-04", "native.errors", "The system keychain is not accessible.",
     "Der Schlüsselbund des Systems ist nicht zugänglich."},
    {"E-ASK-01", "ask.errors", "The chat still needs its AI component.",
     "Für den Chat fehlt noch der KI-Baustein."},
    {"E-ASK-02", "ask.errors", "Dovar is still answering. Wait a moment or stop it.",
     "Dovar antwortet gerade noch. Warte kurz oder brich ab."},
    {"E-ASR-01", "native.errors", "Speech recognition failed.",
     "Die Spracherkennung ist fehlgeschlagen."},
    {"E-ASR-02", "native.errors", "Nothing heard.",
     "Nichts gehört."},
    {"E-AUDIO-01", "native.errors", "This audio format is not supported or the file is damaged.",
     "Dieses Audioformat wird nicht unterstützt oder die Datei ist beschädigt."},
    {"E-AUDIO-02", "native.errors", "This dictation is encrypted. Please enter the device password.",
     "Dieses Diktat ist verschlüsselt. Bitte das Gerätepasswort eingeben."},
    {"E-AUDIO-03", "native.errors", "The password does not match this dictation.",
     "Das Passwort passt nicht zu diesem Diktat."},
    {"E-BRAIN-01", "knowledge.errors", "The file is larger than 5 MB.",
     "Die Datei ist größer als 5 MB."},
    {"E-BRAIN-02", "knowledge.errors", "The file cannot be read (not UTF-8).",
     "Die Datei ist nicht lesbar (kein UTF-8)."},
    {"E-BRAIN-03", "knowledge.errors", "Only Markdown files (.md) can go into your Vuzodo Davad.",
     "Nur Markdown-Dateien (.md) können ins Vuzodo Davad."},
    {"E-BRAIN-04", "knowledge.errors", "This folder cannot be used.",
     "Dieser Ordner kann nicht verwendet werden."},
    {"E-BRAIN-05", "knowledge.errors", "This is not possible for this entry.",
     "Das geht mit diesem Eintrag nicht."},
    {"E-DATA-01", "native.errors", "Not found.",
     "Nicht gefunden."},
    {"E-DIAG-01", "native.errors", "The diagnostic package could not be created.",
     "Das Diagnosepaket konnte nicht erstellt werden."},
    {"E-EDIT-01", "transcript.errors", "The section must not be empty.",
     "Der Abschnitt darf nicht leer sein."},
    {"E-EXPORT-01", "native.errors", "The file could not be exported.",
     "Die Datei konnte nicht exportiert werden."},
    {"E-FILE-01", "intake.errors", "This file type is not supported. Supported: MP3, WAV, M4A, AAC, FLAC, OGG, Opus, DS2, DSS and MP4.",
     "Dieser Dateityp wird nicht unterstützt. Möglich sind MP3, WAV, M4A, AAC, FLAC, OGG, Opus, DS2, DSS und MP4."},
    {"E-FILE-02", "intake.errors", "The file is too large (4 GB or more).",
     "Die Datei ist zu groß (ab 4 GB)."},
    {"E-FILE-03", "intake.errors", "This is not a regular file (folder or link).",
     "Das ist keine normale Datei (Ordner oder Verknüpfung)."},
    {"E-GUARD-01", "security.native.errors", "Not applied: the result did not pass the safety check.",
     "Nicht übernommen: Das Ergebnis hat die Sicherheitsprüfung nicht bestanden."},
    {"E-HOTKEY-01", "native.errors", "The shortcut could not be set up. Allow Dovar Ziror under Accessibility and Input Monitoring.",
     "Das Kürzel ließ sich nicht einrichten. Bitte Dovar Ziror unter »Bedienungshilfen« und »Eingabeüberwachung« erlauben."},
    {"E-INSERT-01", "native.errors", "Allow Dovar Ziror under “Accessibility” to insert automatically.",
     "Erlaube Dovar Ziror unter »Bedienungshilfen«, dann wird automatisch eingefügt."},
    {"E-INSERT-02", "native.errors", "The text could not be inserted. It is on the clipboard.",
     "Der Text konnte nicht eingefügt werden. Er liegt in der Zwischenablage."},
    {"E-INSERT-03", "native.errors", "No text field found. The text is saved and can be copied.",
     "Kein Eingabefeld gefunden. Der Text ist gespeichert und lässt sich kopieren."},
    {"E-LLM-01", "native.errors", "The local language model could not process the text.",
     "Das lokale Sprachmodell konnte den Text nicht verarbeiten."},
    {"E-LOCK-01", "security.native.errors", "Dovar Ziror is locked. Unlock the app with Touch ID or your Mac password.",
     "Dovar Ziror ist gesperrt. Entsperre die App mit Touch ID oder Deinem Mac-Passwort."},
    {"E-LOCK-02", "security.native.errors", "Unlocking did not work. Please try again.",
     "Entsperren hat nicht geklappt. Versuche es noch einmal."},
    {"E-LOCK-03", "security.native.errors", "This computer cannot lock Dovar Ziror with Touch ID or a password.",
     "Dieser Rechner kann Dovar Ziror nicht mit Touch ID oder Passwort sperren."},
    {"E-MIC-01", "native.errors", "No microphone available. Check the input device.",
     "Kein Mikrofon verfügbar. Bitte das Eingabegerät prüfen."},
    {"E-MODEL-01", "native.errors", "A model is missing: {detail}.",
     "Ein Modell fehlt: {detail}."},
    {"E-MODEL-02", "native.errors", "The download of {detail} is damaged (checksum). Please try again.",
     "Der Download von {detail} ist beschädigt (Prüfsumme). Bitte erneut versuchen."},
    {"E-MODEL-03", "native.errors", "The download failed ({detail}). Check the connection and try again.",
     "Der Download ist fehlgeschlagen ({detail}). Verbindung prüfen und erneut versuchen."},
    {"E-MODEL-04", "native.errors", "The model {detail} could not be loaded.",
     "Das Modell {detail} ließ sich nicht laden."},
    {"E-NET-01", "ask.errors", "“Strictly offline” is on. Dovar makes no connection.",
     "»Streng offline« ist an. Dovar baut keine Verbindung auf."},
    {"E-NET-02", "ask.errors", "This address is not allowed.",
     "Diese Adresse ist nicht freigegeben."},
    {"E-PEOPLE-01", "transcript.errors", "Please enter a first name.",
     "Bitte gib einen Vornamen ein."},
    {"E-SPEAKER-01", "transcript.errors", "The speakers could not be recognised.",
     "Die Sprecher konnten nicht erkannt werden."},
    {"E-SYNC-01", "sync.errors", "No connection to sync. Dovar will try again shortly.",
     "Keine Verbindung zur Synchronisierung. Dovar versucht es gleich wieder."},
    {"E-SYNC-02", "sync.errors", "An entry could not be decrypted.",
     "Ein Eintrag ließ sich nicht entschlüsseln."},
    {"E-SYNC-03", "sync.errors", "The recovery key is not correct. Check the words.",
     "Der Wiederherstellungsschlüssel stimmt nicht. Prüfe die Wörter."},
    {"E-SYNC-04", "sync.errors", "The pairing has expired or was declined.",
     "Die Kopplung ist abgelaufen oder wurde abgelehnt."},
    {"E-SYNC-05", "sync.errors", "Your cloud storage is full.",
     "Dein Speicher in der Cloud ist voll."},
    {"E-SYNC-06", "sync.errors", "Sync is not set up.",
     "Die Synchronisierung ist nicht eingerichtet."},
    {"E-SYNC-07", "sync.errors", "The pairing keys do not match. Please decline.",
     "Die Schlüssel der Kopplung passen nicht zusammen. Bitte ablehnen."},
    {"E-SYNC-08", "sync.errors", "Sync refused: {detail}",
     "Die Synchronisierung hat abgelehnt: {detail}"},
    {"E-SYNC-09", "sync.errors", "The key was changed. Dovar is reloading it.",
     "Der Schlüssel wurde gewechselt. Dovar lädt ihn neu."},
    {"E-SYNC-10", "sync.errors", "This device was removed from sync.",
     "Dieses Gerät wurde aus der Synchronisierung entfernt."},
    {"E-TEMPLATE-01", "templates.errors", "Built-in templates cannot be deleted, only hidden.",
     "Eingebaute Aufbereitungen lassen sich nicht löschen, nur ausblenden."},
    {"E-TEMPLATE-02", "templates.errors", "Please describe how the text should be processed.",
     "Beschreibe bitte, wie der Text verarbeitet werden soll."},
    {"E-TEMPLATE-03", "templates.errors", "Only built-in templates can be reset.",
     "Nur eingebaute Aufbereitungen lassen sich zurücksetzen."},
    {"E-TYPE-01", "types.errors", "Built-in recording types cannot be deleted.",
     "Eingebaute Aufnahmearten lassen sich nicht löschen."},
    {"E-UNINSTALL-01", "security.native.errors", "Deleting could not be completed.",
     "Das Löschen konnte nicht abgeschlossen werden."},
    {"E-DEDIV-01", "transcript.errors", "Ziror recognition is switched off.",
     "Die Stimmerkennung ist ausgeschaltet."},
    {"E-DEDIV-02", "transcript.errors", "The voice sample was too short or too quiet. Please speak for about 20 seconds.",
     "Die Sprechprobe war zu kurz oder zu leise. Bitte sprich etwa 20 Sekunden."},
};

// The definition file calls X once per code, and this X keeps only the text. The list therefore
// follows that file by itself: a code added there without a row in the table above makes
// NamesEveryCodeOnce fail.
constexpr std::string_view kCodes[] = {
#define X(id, text) text,
#include "dovar/common/error_codes.def"
#undef X
};

// Builds the one key form used for lookups, whichever group really holds the text: "E-SYNC-08"
// gives "native.errors.E-SYNC-08" although its text is in sync.errors.
std::string key_of(std::string_view code) { return "native.errors." + std::string(code); }

// Anything but "de" selects English. The callers pass only "en" and "de", so a third language
// would need its own column and its own case here.
std::string_view text_in(const ErrorText& row, std::string_view language) {
    return language == "de" ? row.de : row.en;
}

using testing_support::bundle_of;

// Every text below a group named "errors", by the group's dotted path.
void collect_error_texts(const json::Value& value, const std::string& path,
                         std::map<std::string, std::vector<std::string>>& places) {
    const json::Object* object = value.as_object();
    // Ends the recursion at texts, numbers and other leaves. Arrays end it too, so a group inside
    // an array is not collected.
    if (object == nullptr) return;
    for (const auto& [name, child] : *object) {
        // The empty root path adds no dot, so the first level gives "account" and the next
        // "account.errors", the same form as the place column.
        const std::string child_path = path.empty() ? name : path + "." + name;
        // The object check comes first because the inner loop dereferences as_object(). A plain
        // text that happens to be named "errors" is passed over.
        if (name == "errors" && child.is_object()) {
            for (const auto& [code, text] : *child.as_object()) {
                // Appending instead of assigning keeps each further copy of a code visible: a text
                // found in two groups leaves two paths in its list.
                if (text.is_string()) places[code].push_back(child_path);
            }
        }
        // Runs for the errors group as well, so groups at any object depth are found, such as
        // security.native.errors on the third level.
        collect_error_texts(child, child_path, places);
    }
}

using ErrorTextsTest = testing_support::UiLanguageTest;

TEST(ErrorTextTable, NamesEveryCodeOnce) {
    std::set<std::string_view> table;
    // A set would silently swallow a repeated row, so the result of each insert is checked while
    // the table is being filled.
    for (const ErrorText& row : kErrorTexts) EXPECT_TRUE(table.insert(row.code).second) << row.code;
    const std::set<std::string_view> codes(std::begin(kCodes), std::end(kCodes));
    // Equality covers both directions: a code without a row fails, and so does a row whose code no
    // longer exists.
    EXPECT_EQ(table, codes);
    // If a code disappeared from the definition file and from the table together, the sets would
    // still be equal. The fixed count catches that, and it has to be raised with every new code.
    EXPECT_EQ(table.size(), 66u);
}

// Needs no language fixture, because the language is an argument of each lookup and the UI
// language is never touched.
TEST(ErrorTexts, EveryCodeHasItsTextInBothLanguages) {
    for (const std::string_view language : {"en", "de"}) {
        // Each row is looked up twice: by the uniform native key, and by its real path, such as
        // "sync.errors" + "." + "E-SYNC-08". The codes contain dashes but no dots, so they add
        // just one step to the dotted path.
        for (const ErrorText& row : kErrorTexts) {
            // The expected side goes through native_text of the test support, while the lookup by
            // place below is compared with the table text directly.
            EXPECT_EQ(lookup_native_message(language, key_of(row.code)),
                      testing_support::native_text(language, key_of(row.code), text_in(row, language)))
                << language << " " << row.code;
            // And it is that place's text, not one found somewhere else.
            EXPECT_EQ(lookup_bundle_path(bundle_of(language), std::string(row.place) + "." + std::string(row.code)),
                      text_in(row, language))
                << language << " " << row.code;
        }
    }
}

// Checks both directions for each language: every row's code is found once and at its place, and
// no text belongs to a code that does not exist. The map is created anew for each language, so the
// English findings can't count as German duplicates.
TEST(ErrorTexts, EachCodeStandsOnlyInItsPlace) {
    for (const std::string_view language : {"en", "de"}) {
        // Walk the documents themselves: a second copy in another document
        // could otherwise hide behind the merge.
        std::map<std::string, std::vector<std::string>> places;
        // The findings of all documents of one language go into the same map. If two documents
        // carry the same code at the same path, that path is listed twice and the comparison below
        // fails.
        for (const TextDocument& document : text_documents()) {
            if (document.language != language) continue;
            // The parser rejects repeated keys by default, so a code written twice in one group of
            // one document already fails here and can't be lost by overwriting.
            auto parsed = json::parse_value(document.text);
            // The result is dereferenced next, so a failed parse has to end the test. The message
            // names the document to look at.
            ASSERT_TRUE(parsed.has_value()) << document.language << "/" << document.name;
            // The empty path marks the root of the document.
            collect_error_texts(*parsed, "", places);
        }
        for (const ErrorText& row : kErrorTexts) {
            // operator[] creates an empty list for a code without any text, so a missing text
            // shows up as a mismatch just like a second copy. For E-SYNC-08 only the list
            // {"sync.errors"} passes; {"sync.errors", "native.errors"} would not.
            EXPECT_EQ(places[std::string(row.code)], std::vector<std::string>{std::string(row.place)})
                << language << " " << row.code;
        }
        // The reverse direction: a text left behind after its code was removed, or one with a
        // misspelt code, is found in a bundle but not in the definition file.
        for (const auto& [code, where] : places) {
            EXPECT_TRUE(std::ranges::find(kCodes, code) != std::end(kCodes))
                << language << ": text for an unknown code " << code << " in " << where.front();
        }
    }
}

// Uses the fixture, unlike the other tests here, because tr() takes no language and follows the UI
// language that this test changes.
TEST_F(ErrorTextsTest, DetailFillsItsPlaceholderOnly) {
    set_ui_language("de");
    // The whole key form and the named value are used as in the app: "entity not found" replaces
    // {detail} and the brackets around it come from the text.
    EXPECT_EQ(tr(key_of("E-APP-02"), {{"detail", "entity not found"}}),
              "Eine Datei konnte nicht gelesen oder geschrieben werden (entity not found).");
    // No placeholder in the text: the detail is dropped.
    EXPECT_EQ(tr(key_of("E-APP-03"), {{"detail", "name_empty"}}), "Gespeicherte Daten ließen sich nicht lesen.");
    // A detail that looks like a placeholder goes in unchanged.
    EXPECT_EQ(tr(key_of("E-SYNC-08"), {{"detail", "{detail}"}}), "Die Synchronisierung hat abgelehnt: {detail}");

    // The switch takes effect on the next tr() call, with nothing else to reload in between.
    set_ui_language("en");
    // A text without a placeholder can be asked for without passing any values.
    EXPECT_EQ(tr(key_of("E-APP-01")), "Something went wrong inside the app.");
    // Passes the value from a std::string variable, where the calls above use literals.
    const std::string detail = "llm";
    EXPECT_EQ(tr(key_of("E-MODEL-01"), {{"detail", detail}}), "A model is missing: llm.");
    // A code without a text shows the key.
    EXPECT_EQ(tr(key_of("E-NONE-01"), {{"detail", "x"}}), "native.errors.E-NONE-01");
}

}  // namespace
}  // namespace dovar
