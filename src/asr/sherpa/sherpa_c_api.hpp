/*
 * Declares how the program talks to the recognition library: plain config structs passed by
 * pointer, structs read back as results, opaque objects in between, and one macro list that
 * expands into the function prototypes. The large configs contain the small ones by value, so a
 * change in an inner struct moves the members behind it in each outer one. Strings and samples are
 * bare pointers that these structs neither copy nor free. Objects and results obtained from the
 * library go back to it through the destroy function listed for their type.
 */
#pragma once
// Our declarations of the part of the recognition library's C interface that
// this program calls, laid out for library version 1.13.4 exactly (the
// version guard in sherpa_runtime.hpp refuses any other). Every struct is
// declared whole because the library reads it by value layout: a missing or
// reordered member would shift every member after it.

#include <cstdint>

extern "C" {

// Eight bytes without padding, and the first member of the recognizer config, so model_config
// starts at offset 8 there. Offsets and sizes in this header's comments assume 8-byte pointers and
// 4-byte int and float.
struct SherpaOnnxFeatureConfig {
    std::int32_t sample_rate;
    std::int32_t feature_dim;
};

// The strings are borrowed: whoever fills a config must keep the buffers alive until the library
// call that reads it has returned. This holds for every const char* in the configs below.
struct SherpaOnnxHomophoneReplacerConfig {
    const char* dict_dir;
    const char* lexicon;
    const char* rule_fsts;
};

// Three separate networks, matching the encoder, decoder and joiner files that recognizer_config
// looks up for this family.
struct SherpaOnnxOfflineTransducerModelConfig {
    const char* encoder;
    const char* decoder;
    const char* joiner;
};

struct SherpaOnnxOfflineParaformerModelConfig {
    const char* model;
};

struct SherpaOnnxOfflineNemoEncDecCtcModelConfig {
    const char* model;
};

// Four pointers and three integers make 44 bytes, rounded up to 48 for pointer alignment. Leaving
// out one of the trailing integers would still shrink the struct to 40 and shift whatever follows
// it in the model config.
struct SherpaOnnxOfflineWhisperModelConfig {
    const char* encoder;
    const char* decoder;
    const char* language;
    const char* task;
    std::int32_t tail_paddings;
    std::int32_t enable_token_timestamps;
    std::int32_t enable_segment_timestamps;
};

// 36 bytes of members, padded to 40.
struct SherpaOnnxOfflineCanaryModelConfig {
    const char* encoder;
    const char* decoder;
    const char* src_lang;
    const char* tgt_lang;
    std::int32_t use_pnc;
};

// Three pointers and two integers fill 32 bytes exactly, with no padding at the end.
struct SherpaOnnxOfflineCohereTranscribeModelConfig {
    const char* encoder;
    const char* decoder;
    const char* language;
    std::int32_t use_punct;
    std::int32_t use_itn;
};

struct SherpaOnnxOfflineFireRedAsrModelConfig {
    const char* encoder;
    const char* decoder;
};

struct SherpaOnnxOfflineFireRedAsrCtcModelConfig {
    const char* model;
};

struct SherpaOnnxOfflineMoonshineModelConfig {
    const char* preprocessor;
    const char* encoder;
    const char* uncached_decoder;
    const char* cached_decoder;
    const char* merged_decoder;
};

struct SherpaOnnxOfflineTdnnModelConfig {
    const char* model;
};

// The float is followed by 4 bytes of padding, giving 16 in all.
struct SherpaOnnxOfflineLMConfig {
    const char* model;
    float scale;
};

// Takes one network file, unlike the transducer and Whisper blocks. Its size is 24 bytes, the last
// 4 of them padding.
struct SherpaOnnxOfflineSenseVoiceModelConfig {
    const char* model;
    const char* language;
    std::int32_t use_itn;
};

struct SherpaOnnxOfflineDolphinModelConfig {
    const char* model;
};

struct SherpaOnnxOfflineZipformerCtcModelConfig {
    const char* model;
};

struct SherpaOnnxOfflineWenetCtcModelConfig {
    const char* model;
};

struct SherpaOnnxOfflineOmnilingualAsrCtcModelConfig {
    const char* model;
};

// The order mixes pointers and numbers, so it cannot be tidied up: language sits at offset 64
// after four 4-byte members, itn at 72, and 4 bytes of padding put hotwords at 80. The whole
// struct takes 88 bytes.
struct SherpaOnnxOfflineFunASRNanoModelConfig {
    const char* encoder_adaptor;
    const char* llm;
    const char* embedding;
    const char* tokenizer;
    const char* system_prompt;
    const char* user_prompt;
    std::int32_t max_new_tokens;
    float temperature;
    float top_p;
    std::int32_t seed;
    const char* language;
    std::int32_t itn;
    const char* hotwords;
};

// Five 4-byte members end at offset 52, so padding moves hotwords to 56 and the size is 64.
struct SherpaOnnxOfflineQwen3ASRModelConfig {
    const char* conv_frontend;
    const char* encoder;
    const char* decoder;
    const char* tokenizer;
    std::int32_t max_total_len;
    std::int32_t max_new_tokens;
    float temperature;
    float top_p;
    std::int32_t seed;
    const char* hotwords;
};

struct SherpaOnnxOfflineMedAsrCtcModelConfig {
    const char* model;
};

// Holds a block for each model kind the library knows, side by side and not as a union.
// recognizer_cache.cpp chooses between transducer, Whisper and SenseVoice only, yet the other
// blocks must stay, because they keep the later ones in place. Value-initialise the struct before
// filling it, so that unused pointers are null and not random addresses.
struct SherpaOnnxOfflineModelConfig {
    SherpaOnnxOfflineTransducerModelConfig transducer;
    SherpaOnnxOfflineParaformerModelConfig paraformer;
    SherpaOnnxOfflineNemoEncDecCtcModelConfig nemo_ctc;
    SherpaOnnxOfflineWhisperModelConfig whisper;
    SherpaOnnxOfflineTdnnModelConfig tdnn;
    // Shared by all model kinds, not part of any block. It starts at offset 96, after 24 bytes for
    // the transducer, 8 each for paraformer and nemo_ctc, 48 for whisper and 8 for tdnn.
    const char* tokens;
    std::int32_t num_threads;
    std::int32_t debug;
    const char* provider;
    const char* model_type;
    const char* modeling_unit;
    const char* bpe_vocab;
    const char* telespeech_ctc;
    // From here on the blocks follow one another in an order that is not grouped by kind: the two
    // fire_red blocks, for example, are far apart. A new block must go exactly where the library
    // has it.
    SherpaOnnxOfflineSenseVoiceModelConfig sense_voice;
    SherpaOnnxOfflineMoonshineModelConfig moonshine;
    SherpaOnnxOfflineFireRedAsrModelConfig fire_red_asr;
    SherpaOnnxOfflineDolphinModelConfig dolphin;
    SherpaOnnxOfflineZipformerCtcModelConfig zipformer_ctc;
    SherpaOnnxOfflineCanaryModelConfig canary;
    SherpaOnnxOfflineWenetCtcModelConfig wenet_ctc;
    SherpaOnnxOfflineOmnilingualAsrCtcModelConfig omnilingual;
    SherpaOnnxOfflineMedAsrCtcModelConfig medasr;
    SherpaOnnxOfflineFunASRNanoModelConfig funasr_nano;
    SherpaOnnxOfflineFireRedAsrCtcModelConfig fire_red_asr_ctc;
    SherpaOnnxOfflineQwen3ASRModelConfig qwen3_asr;
    SherpaOnnxOfflineCohereTranscribeModelConfig cohere_transcribe;
};

// The complete argument for creating an offline recognizer, 608 bytes in all. model_config alone
// takes 504 of them, from offset 8 to 512, so an error inside it would also displace the decoding
// settings behind it.
struct SherpaOnnxOfflineRecognizerConfig {
    SherpaOnnxFeatureConfig feat_config;
    SherpaOnnxOfflineModelConfig model_config;
    SherpaOnnxOfflineLMConfig lm_config;
    const char* decoding_method;
    std::int32_t max_active_paths;
    const char* hotwords_file;
    float hotwords_score;
    const char* rule_fsts;
    const char* rule_fars;
    float blank_penalty;
    SherpaOnnxHomophoneReplacerConfig hr;
};

// The durations are floats, while window_size between them is an integer. Swapping neighbours of
// equal size would leave the struct size unchanged, so a size check alone would not notice it.
struct SherpaOnnxSileroVadModelConfig {
    const char* model;
    float threshold;
    float min_silence_duration;
    float min_speech_duration;
    std::int32_t window_size;
    float max_speech_duration;
};

// Has the same members as the silero struct but is a type of its own, so the compiler rejects
// mixing them up.
struct SherpaOnnxTenVadModelConfig {
    const char* model;
    float threshold;
    float min_silence_duration;
    float min_speech_duration;
    std::int32_t window_size;
    float max_speech_duration;
};

// Carries both detector kinds at once. ten_vad comes last, at offset 56, after 4 bytes of padding
// behind debug; the block is part of the layout even when only silero is used.
struct SherpaOnnxVadModelConfig {
    SherpaOnnxSileroVadModelConfig silero_vad;
    std::int32_t sample_rate;
    std::int32_t num_threads;
    const char* provider;
    std::int32_t debug;
    SherpaOnnxTenVadModelConfig ten_vad;
};

// A result of the library, released with SherpaOnnxDestroySpeechSegment and not with delete or
// free. start counts samples, and samples points to n floats that must not be read after that
// call. Padding after start puts the pointer at offset 8.
struct SherpaOnnxSpeechSegment {
    std::int32_t start;
    float* samples;
    std::int32_t n;
};

// Separate from the Whisper block of the recognizer: it has no language or task, since the
// language is what is being asked for.
struct SherpaOnnxSpokenLanguageIdentificationWhisperConfig {
    const char* encoder;
    const char* decoder;
    std::int32_t tail_paddings;
};

struct SherpaOnnxSpokenLanguageIdentificationConfig {
    SherpaOnnxSpokenLanguageIdentificationWhisperConfig whisper;
    std::int32_t num_threads;
    std::int32_t debug;
    const char* provider;
};

// The string belongs to the result, so it has to be copied before
// SherpaOnnxDestroySpokenLanguageIdentificationResult is called.
struct SherpaOnnxSpokenLanguageIdentificationResult {
    const char* lang;
};

// Used in two places: on its own to create an extractor, and embedded in the diarization config.
struct SherpaOnnxSpeakerEmbeddingExtractorConfig {
    const char* model;
    std::int32_t num_threads;
    std::int32_t debug;
    const char* provider;
};

struct SherpaOnnxOfflineSpeakerSegmentationPyannoteModelConfig {
    const char* model;
};

struct SherpaOnnxOfflineSpeakerSegmentationModelConfig {
    SherpaOnnxOfflineSpeakerSegmentationPyannoteModelConfig pyannote;
    std::int32_t num_threads;
    std::int32_t debug;
    const char* provider;
};

// The clustering has no confidence setting, and the segmentation window
// shift is fixed inside the library (a tenth of the window).
struct SherpaOnnxFastClusteringConfig {
    std::int32_t num_clusters;
    float threshold;
};

// Embeds the segmentation and extractor configs, 24 bytes each, then the clustering with 8, so
// min_duration_on lies at offset 56 and the size is 64.
struct SherpaOnnxOfflineSpeakerDiarizationConfig {
    SherpaOnnxOfflineSpeakerSegmentationModelConfig segmentation;
    SherpaOnnxSpeakerEmbeddingExtractorConfig embedding;
    SherpaOnnxFastClusteringConfig clustering;
    float min_duration_on;
    float min_duration_off;
};

// No confidence per segment.
struct SherpaOnnxOfflineSpeakerDiarizationSegment {
    float start;
    float end;
    std::int32_t speaker;
};

// Opaque objects of the library.
struct SherpaOnnxOfflineRecognizer;
// One type for two producers: streams come from a recognizer or from a language identifier, and
// both kinds are released with SherpaOnnxDestroyOfflineStream.
struct SherpaOnnxOfflineStream;
// Segments wait inside the detector: while Empty returns 0, Front hands out the oldest and Pop
// removes it. Destroying the segment that Front returned does not remove it from the detector, so
// both calls are needed.
struct SherpaOnnxVoiceActivityDetector;
struct SherpaOnnxSpokenLanguageIdentification;
// Used here only for speaker embeddings. Audio is accepted first, then the input is marked as
// finished, and the extractor is asked whether the stream is ready before the embedding is
// computed. The embedding is a bare float array whose length comes from
// SherpaOnnxSpeakerEmbeddingExtractorDim.
struct SherpaOnnxOnlineStream;
struct SherpaOnnxSpeakerEmbeddingExtractor;
struct SherpaOnnxOfflineSpeakerDiarization;
// The segments are read as an array from the SortByStartTime function, its length from the
// GetNumSegments function. Array and result are released separately, each with its own destroy
// function.
struct SherpaOnnxOfflineSpeakerDiarizationResult;

}  // extern "C"

// Every library function we call, once: the declarations below and the
// export check of the tests both come from this list.
#define DOVAR_SHERPA_FUNCTIONS(X)                                                              \
    X(const char*, SherpaOnnxGetVersionStr, (void))                                           \
    X(const SherpaOnnxOfflineRecognizer*, SherpaOnnxCreateOfflineRecognizer,                  \
      (const SherpaOnnxOfflineRecognizerConfig* config))                                      \
    X(void, SherpaOnnxDestroyOfflineRecognizer, (const SherpaOnnxOfflineRecognizer* recognizer)) \
    X(const SherpaOnnxOfflineStream*, SherpaOnnxCreateOfflineStream,                          \
      (const SherpaOnnxOfflineRecognizer* recognizer))                                        \
    X(void, SherpaOnnxDestroyOfflineStream, (const SherpaOnnxOfflineStream* stream))          \
    X(void, SherpaOnnxAcceptWaveformOffline,                                                  \
      (const SherpaOnnxOfflineStream* stream, std::int32_t sample_rate, const float* samples, \
       std::int32_t n))                                                                       \
    X(void, SherpaOnnxDecodeOfflineStream,                                                    \
      (const SherpaOnnxOfflineRecognizer* recognizer, const SherpaOnnxOfflineStream* stream)) \
    X(const char*, SherpaOnnxGetOfflineStreamResultAsJson,                                    \
      (const SherpaOnnxOfflineStream* stream))                                                \
    X(void, SherpaOnnxDestroyOfflineStreamResultJson, (const char* json))                     \
    X(const SherpaOnnxVoiceActivityDetector*, SherpaOnnxCreateVoiceActivityDetector,          \
      (const SherpaOnnxVadModelConfig* config, float buffer_size_in_seconds))                 \
    X(void, SherpaOnnxDestroyVoiceActivityDetector,                                           \
      (const SherpaOnnxVoiceActivityDetector* detector))                                      \
    X(void, SherpaOnnxVoiceActivityDetectorAcceptWaveform,                                    \
      (const SherpaOnnxVoiceActivityDetector* detector, const float* samples, std::int32_t n)) \
    X(std::int32_t, SherpaOnnxVoiceActivityDetectorEmpty,                                     \
      (const SherpaOnnxVoiceActivityDetector* detector))                                      \
    X(const SherpaOnnxSpeechSegment*, SherpaOnnxVoiceActivityDetectorFront,                   \
      (const SherpaOnnxVoiceActivityDetector* detector))                                      \
    X(void, SherpaOnnxDestroySpeechSegment, (const SherpaOnnxSpeechSegment* segment))         \
    X(void, SherpaOnnxVoiceActivityDetectorPop, (const SherpaOnnxVoiceActivityDetector* detector)) \
    X(void, SherpaOnnxVoiceActivityDetectorFlush,                                             \
      (const SherpaOnnxVoiceActivityDetector* detector))                                      \
    X(const SherpaOnnxSpokenLanguageIdentification*,                                          \
      SherpaOnnxCreateSpokenLanguageIdentification,                                           \
      (const SherpaOnnxSpokenLanguageIdentificationConfig* config))                           \
    X(void, SherpaOnnxDestroySpokenLanguageIdentification,                                    \
      (const SherpaOnnxSpokenLanguageIdentification* identifier))                             \
    X(SherpaOnnxOfflineStream*, SherpaOnnxSpokenLanguageIdentificationCreateOfflineStream,    \
      (const SherpaOnnxSpokenLanguageIdentification* identifier))                             \
    X(const SherpaOnnxSpokenLanguageIdentificationResult*,                                    \
      SherpaOnnxSpokenLanguageIdentificationCompute,                                          \
      (const SherpaOnnxSpokenLanguageIdentification* identifier,                              \
       const SherpaOnnxOfflineStream* stream))                                                \
    X(void, SherpaOnnxDestroySpokenLanguageIdentificationResult,                              \
      (const SherpaOnnxSpokenLanguageIdentificationResult* result))                           \
    X(const SherpaOnnxSpeakerEmbeddingExtractor*, SherpaOnnxCreateSpeakerEmbeddingExtractor,  \
      (const SherpaOnnxSpeakerEmbeddingExtractorConfig* config))                              \
    X(void, SherpaOnnxDestroySpeakerEmbeddingExtractor,                                       \
      (const SherpaOnnxSpeakerEmbeddingExtractor* extractor))                                 \
    X(std::int32_t, SherpaOnnxSpeakerEmbeddingExtractorDim,                                   \
      (const SherpaOnnxSpeakerEmbeddingExtractor* extractor))                                 \
    X(const SherpaOnnxOnlineStream*, SherpaOnnxSpeakerEmbeddingExtractorCreateStream,         \
      (const SherpaOnnxSpeakerEmbeddingExtractor* extractor))                                 \
    X(std::int32_t, SherpaOnnxSpeakerEmbeddingExtractorIsReady,                               \
      (const SherpaOnnxSpeakerEmbeddingExtractor* extractor, const SherpaOnnxOnlineStream* stream)) \
    X(const float*, SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding,                      \
      (const SherpaOnnxSpeakerEmbeddingExtractor* extractor, const SherpaOnnxOnlineStream* stream)) \
    X(void, SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding, (const float* embedding))    \
    X(void, SherpaOnnxOnlineStreamAcceptWaveform,                                             \
      (const SherpaOnnxOnlineStream* stream, std::int32_t sample_rate, const float* samples,  \
       std::int32_t n))                                                                       \
    X(void, SherpaOnnxOnlineStreamInputFinished, (const SherpaOnnxOnlineStream* stream))      \
    X(void, SherpaOnnxDestroyOnlineStream, (const SherpaOnnxOnlineStream* stream))            \
    X(const SherpaOnnxOfflineSpeakerDiarization*, SherpaOnnxCreateOfflineSpeakerDiarization,  \
      (const SherpaOnnxOfflineSpeakerDiarizationConfig* config))                              \
    X(void, SherpaOnnxDestroyOfflineSpeakerDiarization,                                       \
      (const SherpaOnnxOfflineSpeakerDiarization* diarizer))                                  \
    X(std::int32_t, SherpaOnnxOfflineSpeakerDiarizationGetSampleRate,                         \
      (const SherpaOnnxOfflineSpeakerDiarization* diarizer))                                  \
    X(void, SherpaOnnxOfflineSpeakerDiarizationSetConfig,                                     \
      (const SherpaOnnxOfflineSpeakerDiarization* diarizer,                                   \
       const SherpaOnnxOfflineSpeakerDiarizationConfig* config))                              \
    X(const SherpaOnnxOfflineSpeakerDiarizationResult*, SherpaOnnxOfflineSpeakerDiarizationProcess, \
      (const SherpaOnnxOfflineSpeakerDiarization* diarizer, const float* samples, std::int32_t n)) \
    X(std::int32_t, SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments,                  \
      (const SherpaOnnxOfflineSpeakerDiarizationResult* result))                              \
    X(const SherpaOnnxOfflineSpeakerDiarizationSegment*,                                      \
      SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime,                               \
      (const SherpaOnnxOfflineSpeakerDiarizationResult* result))                              \
    X(void, SherpaOnnxOfflineSpeakerDiarizationDestroySegment,                                \
      (const SherpaOnnxOfflineSpeakerDiarizationSegment* segments))                           \
    X(void, SherpaOnnxOfflineSpeakerDiarizationDestroyResult,                                 \
      (const SherpaOnnxOfflineSpeakerDiarizationResult* result))

extern "C" {
// Each entry supplies return type, name and parameter list. The list keeps its own parentheses, so
// its commas do not split it into several macro arguments; the first entry becomes "const char*
// SherpaOnnxGetVersionStr (void);".
#define DOVAR_SHERPA_DECLARE(ret, name, params) ret name params;
// Expanded inside extern "C", because the library exports unmangled names and C++ mangling would
// make the link fail. It must come after the structs and opaque types, since the prototypes name
// them.
DOVAR_SHERPA_FUNCTIONS(DOVAR_SHERPA_DECLARE)
#undef DOVAR_SHERPA_DECLARE
}
