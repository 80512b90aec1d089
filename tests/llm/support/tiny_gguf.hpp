#pragma once
// Writes tiny random-weight GGUF models for the tests and benchmarks: fixed
// seed, so the same options always give the same file.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

struct gguf_context;
struct ggml_context;

namespace dovar::llm::testing {

// Metadata and F32 tensors collected in memory, written in one go.
class GgufBuilder {
public:
    explicit GgufBuilder(std::uint32_t seed, std::size_t tensor_bytes = 64u << 20);
    ~GgufBuilder();
    GgufBuilder(const GgufBuilder&) = delete;
    GgufBuilder& operator=(const GgufBuilder&) = delete;

    void set_str(const char* key, std::string_view value);
    void set_u32(const char* key, std::uint32_t value);
    void set_f32(const char* key, float value);
    void set_bool(const char* key, bool value);
    void set_str_array(const char* key, const std::vector<std::string>& values);
    void set_f32_array(const char* key, const std::vector<float>& values);
    void set_i32_array(const char* key, const std::vector<std::int32_t>& values);

    // ne0 is the input dimension, as ggml counts. Values uniform in ±scale.
    void add_random(const std::string& name, std::int64_t ne0, std::int64_t ne1, float scale);
    void add_filled(const std::string& name, std::int64_t ne0, std::int64_t ne1, float value);

    bool write(const std::filesystem::path& path) const;

private:
    float* add(const std::string& name, std::int64_t ne0, std::int64_t ne1);

    gguf_context* gguf_;
    ggml_context* ggml_;
    std::mt19937 rng_;
};

// A small vocabulary of the "llama" (sentencepiece) kind: <unk>, <s>, </s>,
// the ChatML markers as control tokens, the 256 byte tokens (so every UTF-8
// text can be produced), "▁" and the printable ASCII characters, one token
// each, without merges: a text of n ASCII letters is n tokens.
struct TinyVocab {
    std::vector<std::string> tokens;
    std::vector<float> scores;
    std::vector<std::int32_t> types;
};
TinyVocab tiny_llama_vocab();

inline constexpr std::int32_t kTinyUnk = 0;
inline constexpr std::int32_t kTinyBos = 1;
inline constexpr std::int32_t kTinyEos = 2;
inline constexpr std::int32_t kTinyImStart = 3;
inline constexpr std::int32_t kTinyImEnd = 4;

enum class ChatTemplate : std::uint8_t { ChatMl, None, Unrecognised };

struct TinyLlamaOptions {
    ChatTemplate chat_template = ChatTemplate::ChatMl;
    std::uint32_t seed = 7;
    std::uint32_t n_embd = 32;
    std::uint32_t n_head = 4;
    std::uint32_t n_layer = 1;
    std::uint32_t n_ff = 64;
    std::uint32_t context_length = 16384;
    bool add_bos = true;
    // Pads the vocabulary with four-letter words ("aaaa", "aaab", …) up to this
    // size, for the cost of a full-size vocabulary; they never merge from the
    // single letters, so texts tokenise as with the small one.
    std::uint32_t vocab_size = 0;
};

inline constexpr std::string_view kChatMlTemplate =
    "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + message['content'] + "
    "'<|im_end|>' + '\\n'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";
// Jinja the library's built-in families do not recognise.
inline constexpr std::string_view kUnrecognisedTemplate =
    "{% for m in messages %}{{ m.role }}: {{ m.content }};{% endfor %}";

// A "llama" chat model; false when the file could not be written.
bool write_tiny_llama(const std::filesystem::path& path, const TinyLlamaOptions& options = {});

// ---- Embedding and reranking models ("bert") ----
// A word-piece vocabulary: [PAD], [UNK], [CLS], [SEP], [MASK], then "▁a".."▁z"
// (a letter that starts a word) and "a".."z" (one inside a word): a word of n
// lower-case letters is n tokens, and the text is wrapped in [CLS] … [SEP].
inline constexpr std::int32_t kBertPad = 0;
inline constexpr std::int32_t kBertUnk = 1;
inline constexpr std::int32_t kBertCls = 2;
inline constexpr std::int32_t kBertSep = 3;
inline constexpr std::int32_t kBertMask = 4;
// The token of a letter at the start of a word, or inside one.
constexpr std::int32_t bert_word_start(char letter) { return 5 + (letter - 'a'); }
constexpr std::int32_t bert_word_inner(char letter) { return 31 + (letter - 'a'); }

enum class BertKind : std::uint8_t { Cls, Mean, Rank };

struct TinyBertOptions {
    BertKind kind = BertKind::Cls;
    std::uint32_t seed = 11;
    std::uint32_t n_embd = 16;
    std::uint32_t n_head = 2;
    std::uint32_t n_layer = 1;
    std::uint32_t n_ff = 32;
    std::uint32_t context_length = 1024;
    // Every output is the zero vector (the last norm has zero weight and bias).
    bool zero_output = false;
};

// A "bert" embedding model with that pooling, or with Rank a reranker with a
// one-label classifier head whose vocabulary adds [SEP] as end-of-sequence
// too ([CLS] query [SEP] [SEP] document [SEP]). False when not written.
bool write_tiny_bert(const std::filesystem::path& path, const TinyBertOptions& options = {});
// ---- end embedding and reranking models ----

}  // namespace dovar::llm::testing
