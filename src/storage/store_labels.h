#pragma once
// The context label of every sealed store kind: the associated data that ties
// a sealed file to its store. ASCII, naming the product, the purpose and a
// format version, and never containing ":" so that the labels that blob
// chunks and manifests extend with ":" id (":" number) cannot collide.
// A new store adds its label here and to kStoreLabels.

#include <array>
#include <string_view>

namespace dovar::storage::labels {

inline constexpr std::string_view kAudioChunk = "Dovar Ziror audio chunk v1";
inline constexpr std::string_view kAudioManifest = "Dovar Ziror audio manifest v1";
inline constexpr std::string_view kAudioLegacy = "Dovar Ziror audio v1";
inline constexpr std::string_view kOriginalChunk = "Dovar Ziror original chunk v1";
inline constexpr std::string_view kOriginalManifest = "Dovar Ziror original manifest v1";
inline constexpr std::string_view kOriginalLegacy = "Dovar Ziror original v1";
inline constexpr std::string_view kActivityLog = "Dovar Ziror activity log v1";
inline constexpr std::string_view kDiagnosticsLog = "Dovar Ziror diagnostics log v1";
inline constexpr std::string_view kAppLock = "Dovar Ziror app lock v1";
inline constexpr std::string_view kRecordingRecord = "Dovar Ziror recording record v1";
inline constexpr std::string_view kRecordingIndex = "Dovar Ziror recording index v1";
// Folder and label assignments not yet in their record files, "vorgaenge/zuordnungen.bin".
inline constexpr std::string_view kRecordingAssignments = "Dovar Ziror recording assignments v1";
inline constexpr std::string_view kStatistics = "Dovar Ziror statistics v1";
inline constexpr std::string_view kFolders = "Dovar Ziror folders v1";
inline constexpr std::string_view kLabels = "Dovar Ziror labels v1";
inline constexpr std::string_view kPeople = "Dovar Ziror people v1";
inline constexpr std::string_view kRecordingTypes = "Dovar Ziror recording types v1";
// Live dictation chunks; the recovery reader of interrupted recordings opens them too.
inline constexpr std::string_view kLiveChunk = "Dovar Ziror recchunk v1";
// The "meta.bin" of a recording folder, written when a dictation starts.
inline constexpr std::string_view kRecordingMeta = "Dovar Ziror recmeta v1";
// The profile, avatar and voice-print files keep short labels.
inline constexpr std::string_view kProfile = "dovar-profile-v1";
inline constexpr std::string_view kAvatar = "dovar-avatar-v1";
inline constexpr std::string_view kVoicePrints = "dovar-voices-v1";
// The template store, also in "profil", keeps a short label as well.
inline constexpr std::string_view kTemplates = "dovar-templates-v1";
// The account state "profil/konto.bin": 16 bytes.
inline constexpr std::string_view kAccount = "dovar-account-v1";
// The sync stores in "sync"; the trailing number is the format version.
inline constexpr std::string_view kSyncJournal = "Dovar Ziror journal 1";
inline constexpr std::string_view kSyncState = "Dovar Ziror state 1";
inline constexpr std::string_view kSyncKeys = "Dovar Ziror keys 1";
inline constexpr std::string_view kSyncEntity = "Dovar Ziror entity 1";
inline constexpr std::string_view kSyncShadow = "Dovar Ziror shadow 1";
inline constexpr std::string_view kSearchIndex = "Dovar Ziror search index v1";
// The knowledge stores in "wissen"; the knowledge state's label is 24 bytes.
inline constexpr std::string_view kKnowledgeIngest = "Dovar Ziror knowledge ingest v1";
inline constexpr std::string_view kKnowledgeDuplicates = "Dovar Ziror knowledge duplicates v1";
inline constexpr std::string_view kKnowledgeVectors = "Dovar Ziror knowledge vectors v1";
inline constexpr std::string_view kKnowledgeState = "Dovar Ziror userstate v1";
inline constexpr std::string_view kKnowledgeGraph = "Dovar Ziror knowledge graph v1";
inline constexpr std::string_view kKnowledgeDossiers = "Dovar Ziror knowledge dossiers v1";
// The record of the last Markdown export, "wissen/export.bin".
inline constexpr std::string_view kKnowledgeExport = "Dovar Ziror knowledge export v1";
// The documents index "dokumente/index.bin" (28 bytes) and each imported
// document's text "dokumente/<id>.bin" (27 bytes).
inline constexpr std::string_view kKnowledgeDocuments = "Dovar Ziror document list v1";
inline constexpr std::string_view kKnowledgeDocumentFile = "Dovar Ziror imported doc v1";
// The conversation store "wissen/chats.bin": 14 bytes.
inline constexpr std::string_view kChats = "dovar-chats-v1";

inline constexpr std::array kStoreLabels = {
    kAudioChunk, kAudioManifest, kAudioLegacy, kOriginalChunk, kOriginalManifest, kOriginalLegacy, kActivityLog,
    kDiagnosticsLog, kAppLock,
    kRecordingRecord, kRecordingIndex, kRecordingAssignments, kStatistics,
    kFolders, kLabels,
    kPeople, kRecordingTypes,
    kLiveChunk, kRecordingMeta,
    kProfile, kAvatar, kVoicePrints,
    kTemplates, kAccount,
    kSyncJournal, kSyncState, kSyncKeys, kSyncEntity, kSyncShadow,
    kSearchIndex,
    kKnowledgeIngest, kKnowledgeDuplicates, kKnowledgeVectors, kKnowledgeState, kKnowledgeGraph, kKnowledgeDossiers,
    kKnowledgeExport,
    kKnowledgeDocuments, kKnowledgeDocumentFile,
    kChats,
};

}  // namespace dovar::storage::labels
