/*
 * Builds small GGUF model files from nothing: a llama-style chat model and a bert-style embedder
 * or reranker. The builder holds two contexts, one for metadata and the tensor list, one whose
 * memory pool holds the weights, and both must live until the file is written. A model function
 * makes its token list first, because matrix sizes depend on it, then sets keys, adds tensors and
 * writes once. Random weights come from one generator, so the order of the add calls shapes the
 * result as much as the seed.
 */
#include "tiny_gguf.hpp"

#include <algorithm>
#include <cstdio>

#include <ggml.h>
#include <gguf.h>

namespace dovar::llm::testing {

GgufBuilder::GgufBuilder(std::uint32_t seed, std::size_t tensor_bytes)
    : gguf_(gguf_init_empty()), ggml_(nullptr), rng_(seed) {
    // ggml allocates one pool of this size and puts tensor headers and weights in it. The pool
    // does not grow, so tensor_bytes must cover headers and padding as well as the floats.
    ggml_init_params params{};
    params.mem_size = tensor_bytes;
    params.mem_buffer = nullptr;
    params.no_alloc = false;
    ggml_ = ggml_init(params);
}

GgufBuilder::~GgufBuilder() {
    gguf_free(gguf_);
    ggml_free(ggml_);
}

void GgufBuilder::set_str(const char* key, std::string_view value) {
    // A view need not end in a zero byte, which the C call relies on, so a temporary string
    // supplies one for the length of the call.
    gguf_set_val_str(gguf_, key, std::string(value).c_str());
}
void GgufBuilder::set_u32(const char* key, std::uint32_t value) { gguf_set_val_u32(gguf_, key, value); }
void GgufBuilder::set_f32(const char* key, float value) { gguf_set_val_f32(gguf_, key, value); }
void GgufBuilder::set_bool(const char* key, bool value) { gguf_set_val_bool(gguf_, key, value); }

void GgufBuilder::set_str_array(const char* key, const std::vector<std::string>& values) {
    // Borrowed pointers into values; they need to last only for this call, because gguf copies the
    // strings.
    std::vector<const char*> pointers;
    pointers.reserve(values.size());
    for (const auto& v : values) pointers.push_back(v.c_str());
    gguf_set_arr_str(gguf_, key, pointers.data(), pointers.size());
}
void GgufBuilder::set_f32_array(const char* key, const std::vector<float>& values) {
    gguf_set_arr_data(gguf_, key, GGUF_TYPE_FLOAT32, values.data(), values.size());
}
void GgufBuilder::set_i32_array(const char* key, const std::vector<std::int32_t>& values) {
    gguf_set_arr_data(gguf_, key, GGUF_TYPE_INT32, values.data(), values.size());
}

float* GgufBuilder::add(const std::string& name, std::int64_t ne0, std::int64_t ne1) {
    ggml_tensor* t = ne1 <= 1 ? ggml_new_tensor_1d(ggml_, GGML_TYPE_F32, ne0)
                              : ggml_new_tensor_2d(ggml_, GGML_TYPE_F32, ne0, ne1);
    // The name must be set before gguf_add_tensor, which records the tensor under it. The weights
    // may be filled in later, since gguf keeps the data pointer and reads through it when writing.
    ggml_set_name(t, name.c_str());
    gguf_add_tensor(gguf_, t);
    return static_cast<float*>(t->data);
}

void GgufBuilder::add_random(const std::string& name, std::int64_t ne0, std::int64_t ne1, float scale) {
    float* data = add(name, ne0, ne1);
    std::uniform_real_distribution<float> dist(-scale, scale);
    // Draws continue where the previous tensor stopped, so adding, resizing or moving a random
    // tensor changes the random ones after it. The max matches add, where an ne1 of 0 still means
    // ne0 values.
    for (std::int64_t i = 0; i < ne0 * std::max<std::int64_t>(ne1, 1); ++i) data[i] = dist(rng_);
}

void GgufBuilder::add_filled(const std::string& name, std::int64_t ne0, std::int64_t ne1, float value) {
    float* data = add(name, ne0, ne1);
    for (std::int64_t i = 0; i < ne0 * std::max<std::int64_t>(ne1, 1); ++i) data[i] = value;
}

bool GgufBuilder::write(const std::filesystem::path& path) const {
    return gguf_write_to_file(gguf_, path.c_str(), false);
}

TinyVocab tiny_llama_vocab() {
    // sentencepiece token types: 1 normal, 2 unknown, 3 control, 6 byte.
    TinyVocab v;
    auto push = [&](std::string text, float score, std::int32_t type) {
        v.tokens.push_back(std::move(text));
        v.scores.push_back(score);
        v.types.push_back(type);
    };
    // A token's id is its position, so these five must stay first and in this order to match
    // kTinyUnk to kTinyImEnd.
    push("<unk>", 0, 2);
    push("<s>", 0, 3);
    push("</s>", 0, 3);
    push("<|im_start|>", 0, 3);
    push("<|im_end|>", 0, 3);
    for (int b = 0; b < 256; ++b) {
        // "<0x0A>" and its terminator take 7 bytes. Byte b becomes id 5 + b, so 0x0A is token 15.
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        push(name, 0, 6);
    }
    push("\xE2\x96\x81", -1, 1);  // "▁", the word-start mark
    // The space is left out because "▁" stands for it. These are ids 262 to 355, which makes 356
    // tokens in all.
    for (int c = 0x21; c < 0x7F; ++c) push(std::string(1, static_cast<char>(c)), -2, 1);
    return v;
}

bool write_tiny_llama(const std::filesystem::path& path, const TinyLlamaOptions& o) {
    TinyVocab vocab = tiny_llama_vocab();
    // A vocab_size of 356 or less adds nothing and does not shorten the list.
    for (std::uint32_t i = 0; vocab.tokens.size() < o.vocab_size; ++i) {
        std::string word(4, 'a');
        // Writes i in base 26, last letter first: 27 gives 'b', then 'b', then two 'a', so "aabb".
        // Words repeat after 26^4 = 456976.
        for (std::uint32_t k = 0, rest = i; k < 4; ++k, rest /= 26) word[3 - k] = static_cast<char>('a' + rest % 26);
        vocab.tokens.push_back(std::move(word));
        vocab.scores.push_back(-3);
        vocab.types.push_back(1);
    }
    const auto n_vocab = static_cast<std::int64_t>(vocab.tokens.size());
    // The two vocabulary matrices and the layers, with room to spare.
    const std::size_t weights = sizeof(float) * (2u * n_vocab * o.n_embd +
                                                 o.n_layer * (4u * o.n_embd * o.n_embd + 3u * o.n_embd * o.n_ff));
    // The defaults need 33024 floats, about 129 KiB, so the 64 MiB floor applies. For large models
    // the extra quarter and 1 MiB leave room for the norms and tensor headers.
    GgufBuilder b(o.seed, std::max<std::size_t>(64u << 20, weights + weights / 4 + (1u << 20)));
    b.set_str("general.architecture", "llama");
    b.set_str("general.name", "tiny-llama");
    b.set_u32("llama.context_length", o.context_length);
    b.set_u32("llama.embedding_length", o.n_embd);
    b.set_u32("llama.block_count", o.n_layer);
    b.set_u32("llama.feed_forward_length", o.n_ff);
    b.set_u32("llama.attention.head_count", o.n_head);
    // As many key/value heads as query heads, which is why attn_k and attn_v below are square.
    b.set_u32("llama.attention.head_count_kv", o.n_head);
    // The size of one head, 32 / 4 = 8 by default; n_embd should be a multiple of n_head.
    b.set_u32("llama.rope.dimension_count", o.n_embd / o.n_head);
    b.set_f32("llama.attention.layer_norm_rms_epsilon", 1e-5f);
    b.set_f32("llama.rope.freq_base", 10000.0f);
    b.set_str("tokenizer.ggml.model", "llama");
    b.set_str_array("tokenizer.ggml.tokens", vocab.tokens);
    b.set_f32_array("tokenizer.ggml.scores", vocab.scores);
    b.set_i32_array("tokenizer.ggml.token_type", vocab.types);
    b.set_u32("tokenizer.ggml.unknown_token_id", kTinyUnk);
    b.set_u32("tokenizer.ggml.bos_token_id", kTinyBos);
    b.set_u32("tokenizer.ggml.eos_token_id", kTinyEos);
    b.set_bool("tokenizer.ggml.add_bos_token", o.add_bos);
    b.set_bool("tokenizer.ggml.add_eos_token", false);
    // With ChatTemplate::None neither line runs and the key is absent from the file, not empty.
    if (o.chat_template == ChatTemplate::ChatMl) b.set_str("tokenizer.chat_template", kChatMlTemplate);
    if (o.chat_template == ChatTemplate::Unrecognised) b.set_str("tokenizer.chat_template", kUnrecognisedTemplate);

    const std::int64_t e = o.n_embd;
    const std::int64_t ff = o.n_ff;
    b.add_random("token_embd.weight", e, n_vocab, 1.0f);
    b.add_filled("output_norm.weight", e, 1, 1.0f);
    b.add_random("output.weight", e, n_vocab, 1.0f);
    // Scaling by the width keeps sums over e inputs moderate: at e = 32 the weights lie within
    // ±0.125.
    const float w = 1.0f / static_cast<float>(e);
    for (std::uint32_t l = 0; l < o.n_layer; ++l) {
        const std::string p = "blk." + std::to_string(l) + ".";
        b.add_filled(p + "attn_norm.weight", e, 1, 1.0f);
        b.add_random(p + "attn_q.weight", e, e, w * 4);
        b.add_random(p + "attn_k.weight", e, e, w * 4);
        b.add_random(p + "attn_v.weight", e, e, w * 4);
        b.add_random(p + "attn_output.weight", e, e, w * 4);
        b.add_filled(p + "ffn_norm.weight", e, 1, 1.0f);
        b.add_random(p + "ffn_gate.weight", e, ff, w * 4);
        b.add_random(p + "ffn_up.weight", e, ff, w * 4);
        b.add_random(p + "ffn_down.weight", ff, e, w * 4);
    }
    return b.write(path);
}

// ---- Embedding and reranking models ("bert") ----
bool write_tiny_bert(const std::filesystem::path& path, const TinyBertOptions& o) {
    // word-piece token types: 1 normal, 2 unknown, 3 control.
    std::vector<std::string> tokens = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"};
    std::vector<std::int32_t> types = {3, 2, 3, 3, 3};
    // Ids 5 to 30 here and 31 to 56 in the next loop, as bert_word_start and bert_word_inner
    // compute them. "ab" becomes 5, 32.
    for (char c = 'a'; c <= 'z'; ++c) {
        tokens.push_back("\xE2\x96\x81" + std::string(1, c));
        types.push_back(1);
    }
    for (char c = 'a'; c <= 'z'; ++c) {
        tokens.push_back(std::string(1, c));
        types.push_back(1);
    }
    const auto n_vocab = static_cast<std::int64_t>(tokens.size());
    const bool rank = o.kind == BertKind::Rank;

    GgufBuilder b(o.seed);
    b.set_str("general.architecture", "bert");
    b.set_str("general.name", rank ? "tiny-reranker" : "tiny-bert");
    b.set_u32("bert.context_length", o.context_length);
    b.set_u32("bert.embedding_length", o.n_embd);
    b.set_u32("bert.block_count", o.n_layer);
    b.set_u32("bert.feed_forward_length", o.n_ff);
    b.set_u32("bert.attention.head_count", o.n_head);
    b.set_f32("bert.attention.layer_norm_epsilon", 1e-12f);
    b.set_bool("bert.attention.causal", false);
    // Mean gives 1, Rank 4 and Cls 2.
    b.set_u32("bert.pooling_type", o.kind == BertKind::Mean ? 1u : rank ? 4u : 2u);
    b.set_str("tokenizer.ggml.model", "bert");
    b.set_str_array("tokenizer.ggml.tokens", tokens);
    b.set_i32_array("tokenizer.ggml.token_type", types);
    // Must equal the second dimension of token_types.weight below.
    b.set_u32("tokenizer.ggml.token_type_count", 2);
    b.set_u32("tokenizer.ggml.padding_token_id", kBertPad);
    b.set_u32("tokenizer.ggml.unknown_token_id", kBertUnk);
    b.set_u32("tokenizer.ggml.bos_token_id", kBertCls);
    // The GGUF key itself has this spelling; a corrected one would not be found.
    b.set_u32("tokenizer.ggml.seperator_token_id", kBertSep);
    b.set_u32("tokenizer.ggml.mask_token_id", kBertMask);
    b.set_bool("tokenizer.ggml.add_bos_token", true);
    b.set_bool("tokenizer.ggml.add_sep_token", true);
    if (rank) {
        b.set_u32("tokenizer.ggml.eos_token_id", kBertSep);
        b.set_bool("tokenizer.ggml.add_eos_token", true);
    } else {
        b.set_bool("tokenizer.ggml.add_eos_token", false);
    }

    const std::int64_t e = o.n_embd;
    const std::int64_t ff = o.n_ff;
    const float w = 4.0f / static_cast<float>(e);
    b.add_random("token_embd.weight", e, n_vocab, 1.0f);
    b.add_random("token_types.weight", e, 2, 0.1f);
    // One row per position, so the table grows with context_length.
    b.add_random("position_embd.weight", e, o.context_length, 0.1f);
    b.add_filled("token_embd_norm.weight", e, 1, 1.0f);
    b.add_filled("token_embd_norm.bias", e, 1, 0.0f);
    for (std::uint32_t l = 0; l < o.n_layer; ++l) {
        const std::string p = "blk." + std::to_string(l) + ".";
        for (const char* m : {"attn_q", "attn_k", "attn_v", "attn_output"}) {
            b.add_random(p + m + ".weight", e, e, w);
            b.add_filled(p + m + ".bias", e, 1, 0.0f);
        }
        b.add_filled(p + "attn_output_norm.weight", e, 1, 1.0f);
        b.add_filled(p + "attn_output_norm.bias", e, 1, 0.0f);
        b.add_random(p + "ffn_up.weight", e, ff, w);
        b.add_filled(p + "ffn_up.bias", ff, 1, 0.0f);
        b.add_random(p + "ffn_down.weight", ff, e, w);
        b.add_filled(p + "ffn_down.bias", e, 1, 0.0f);
        const bool last = l + 1 == o.n_layer;
        // The norm multiplies by its weight and adds its bias, so zeros in the last layer wipe out
        // whatever came before. This branch draws no random numbers, which shifts the classifier
        // weights of a reranker.
        if (last && o.zero_output) {
            b.add_filled(p + "layer_output_norm.weight", e, 1, 0.0f);
            b.add_filled(p + "layer_output_norm.bias", e, 1, 0.0f);
        } else {
            b.add_filled(p + "layer_output_norm.weight", e, 1, 1.0f);
            b.add_random(p + "layer_output_norm.bias", e, 1, 0.1f);
        }
    }
    if (rank) {
        b.add_random("cls.weight", e, e, w);
        b.add_filled("cls.bias", e, 1, 0.0f);
        // Maps the e values to a single score; with ne1 of 1 it is stored one-dimensional.
        b.add_random("cls.output.weight", e, 1, 1.0f);
        b.add_filled("cls.output.bias", 1, 1, 0.0f);
    }
    return b.write(path);
}
// ---- end embedding and reranking models ----

}  // namespace dovar::llm::testing
