/*
 * Filters token candidates through a llama.cpp grammar while asking it about as few of them as
 * possible. One pass over the vocabulary builds a table of groups with a probe token each, which
 * filters then only read. Each filtering call first has the grammar judge the probes, rules out
 * whole groups by the result and passes on only what stays undecided. Accepting a token moves the
 * grammar on and tracks whether the text now ends inside a character, because the shortcut holds
 * only at character boundaries.
 */
#include "dovar/llm/grammar_filter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include <llama.h>

namespace dovar::llm {
namespace {

// Bytes of the character a lead byte starts, by its high four bits, as the
// grammar's decoder reads them (0: not a lead byte).
constexpr int kCharLength[16] = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4};

constexpr float kRejected = -std::numeric_limits<float>::infinity();

// The piece the grammar matches: special tokens as their text.
void read_piece(const llama_vocab& vocab, llama_token token, std::string& piece) {
    // Using the whole existing capacity lets a reused string take most pieces without allocating;
    // a negative result is the size needed, negated, so the second call fits exactly.
    piece.resize(piece.capacity() < 64 ? 64 : piece.capacity());
    std::int32_t n =
        llama_token_to_piece(&vocab, token, piece.data(), static_cast<std::int32_t>(piece.size()), 0, true);
    if (n < 0) {
        piece.resize(static_cast<std::size_t>(-n));
        n = llama_token_to_piece(&vocab, token, piece.data(), -n, 0, true);
    }
    piece.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace

TokenGroups::TokenGroups(const llama_vocab& vocab) {
    const std::int32_t n_vocab = llama_vocab_n_tokens(&vocab);
    groups_.assign(static_cast<std::size_t>(std::max(n_vocab, 0)), -1);
    // The first character's bytes, packed; they hold no NUL, so no two
    // characters share a key and no key is 0.
    std::vector<std::uint32_t> keys(groups_.size(), 0);
    struct Group {
        std::int32_t probe = -1;
        std::int32_t index = -1;
    };
    std::unordered_map<std::uint32_t, Group> by_key;
    std::string piece;
    for (llama_token id = 0; id < n_vocab; ++id) {
        if (llama_vocab_is_eog(&vocab, id)) continue;
        read_piece(vocab, id, piece);
        if (piece.empty()) continue;
        const auto length = static_cast<std::size_t>(kCharLength[static_cast<unsigned char>(piece[0]) >> 4]);
        if (length == 0 || piece.size() < length) continue;
        std::uint32_t key = 0;
        bool has_nul = false;
        // At most four bytes are shifted in, so the key fits 32 bits: "ä" (C3 A4) gives 0xC3A4.
        for (std::size_t i = 0; i < length; ++i) {
            has_nul = has_nul || piece[i] == '\0';
            key = key << 8 | static_cast<unsigned char>(piece[i]);
        }
        if (has_nul) continue;
        keys[static_cast<std::size_t>(id)] = key;
        Group& group = by_key[key];
        // The lowest id wins when several tokens have the same single-character piece.
        if (group.probe < 0 && piece.size() == length) group.probe = id;
    }
    // Needs its own pass, since a group's probe may have a higher id than other tokens of the
    // group. Indices are handed out only to groups with a probe, which keeps them dense; the rest
    // stay at -1.
    for (std::size_t id = 0; id < keys.size(); ++id) {
        if (keys[id] == 0) continue;
        Group& group = by_key[keys[id]];
        if (group.probe < 0) continue;
        if (group.index < 0) {
            group.index = static_cast<std::int32_t>(probes_.size());
            probes_.push_back(group.probe);
        }
        groups_[id] = group.index;
    }
}

// With nothing pending, "a" followed by the lone byte C3 returns 1; a next piece starting with A4
// then brings that back to 0.
int utf8_pending_after(std::string_view piece, int pending) noexcept {
    const std::size_t end = std::min(piece.size(), piece.find('\0'));
    std::size_t pos = 0;
    int remain = pending;
    while (pos < end && remain > 0) {  // the rest of the character before
        if ((static_cast<unsigned char>(piece[pos]) >> 6) != 2) return -1;
        ++pos;
        --remain;
    }
    while (pos < end) {
        remain = kCharLength[static_cast<unsigned char>(piece[pos]) >> 4] - 1;
        if (remain < 0) return remain;
        for (++pos; pos < end && remain > 0; ++pos) --remain;
    }
    return remain;
}

GrammarFilter::GrammarFilter(llama_sampler& grammar, const llama_vocab& vocab,
                             std::shared_ptr<const TokenGroups> groups, std::string_view grammar_text)
    : grammar_(&grammar),
      vocab_(&vocab),
      groups_(std::move(groups)),
      names_tokens_(grammar_text.find('<') != std::string_view::npos) {}

GrammarFilter::~GrammarFilter() = default;

void GrammarFilter::accept(std::int32_t token) {
    llama_sampler_accept(grammar_, token);
    if (llama_vocab_is_eog(vocab_, token)) return;  // the decoder does not see these
    read_piece(*vocab_, token, piece_);
    pending_ = utf8_pending_after(piece_, pending_);
}

bool GrammarFilter::accepts(std::int32_t token) {
    // The logit starts at 0, so -inf afterwards can only come from the grammar.
    llama_token_data single{token, 1.0f, 0.0f};
    llama_token_data_array array{&single, 1, -1, false};
    llama_sampler_apply(grammar_, &array);
    return single.logit != kRejected;
}

void GrammarFilter::ask(llama_token_data_array& array) {
    // The array is empty when probes alone settled every candidate.
    if (array.size > 0) llama_sampler_apply(grammar_, &array);
}

// Inside a character the next piece's first bytes finish it, so the groups
// say nothing then.
bool GrammarFilter::grouped() const noexcept {
    // The count check keeps group_of, which does no bounds check, within its table for this
    // vocabulary's ids.
    return groups_ && !names_tokens_ && pending_ <= 0 &&
           groups_->token_count() == static_cast<std::size_t>(llama_vocab_n_tokens(vocab_));
}

// Must run again after each accepted token, as the verdicts belong to the grammar's current state.
// It overwrites scratch_, so callers fill that only afterwards.
void GrammarFilter::probe_groups() {
    scratch_.clear();
    for (std::size_t g = 0; g < groups_->group_count(); ++g) {
        scratch_.push_back({groups_->probe(static_cast<std::int32_t>(g)), 1.0f, 0.0f});
    }
    llama_token_data_array probes{scratch_.data(), scratch_.size(), -1, false};
    ask(probes);
    allowed_.assign(scratch_.size(), 0);
    for (std::size_t g = 0; g < scratch_.size(); ++g) allowed_[g] = scratch_[g].logit != kRejected ? 1 : 0;
}

void GrammarFilter::apply(llama_token_data_array& array) {
    if (!grouped()) {
        ask(array);
        return;
    }
    probe_groups();
    asked_.clear();
    scratch_.clear();
    for (std::size_t i = 0; i < array.size; ++i) {
        llama_token_data& candidate = array.data[i];
        const std::int32_t g = groups_->group_of(candidate.id);
        // If "a" is rejected, "ab" is ruled out here unasked; if "a" is allowed, "ab" still has to
        // be asked.
        if (g >= 0 && !allowed_[static_cast<std::size_t>(g)]) {
            candidate.logit = kRejected;
        } else if (g < 0 || groups_->probe(g) != candidate.id) {  // an allowed probe passed already
            asked_.push_back(static_cast<std::int32_t>(i));
            scratch_.push_back(candidate);
        }
    }
    llama_token_data_array rest{scratch_.data(), scratch_.size(), -1, false};
    ask(rest);
    for (std::size_t k = 0; k < asked_.size(); ++k) {
        // Only rejections are copied back through the parallel index list, so other logits and the
        // array's order stay untouched.
        if (scratch_[k].logit == kRejected) array.data[static_cast<std::size_t>(asked_[k])].logit = kRejected;
    }
}

// The result may still hold tokens the grammar rejects; ungrouped, it is the whole vocabulary.
void GrammarFilter::open_tokens(std::vector<std::int32_t>& out) {
    const std::int32_t n_vocab = llama_vocab_n_tokens(vocab_);
    out.clear();
    if (!grouped()) {
        for (std::int32_t id = 0; id < n_vocab; ++id) out.push_back(id);
        return;
    }
    probe_groups();
    for (std::int32_t id = 0; id < n_vocab; ++id) {
        const std::int32_t g = groups_->group_of(id);
        if (g < 0 || allowed_[static_cast<std::size_t>(g)]) out.push_back(id);
    }
}

}  // namespace dovar::llm
