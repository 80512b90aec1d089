#pragma once
// A grammar's verdict on a whole vocabulary without asking it about every
// token. Tokens are grouped by their first character; the token that is just
// that character speaks for its group: a token passes only when each of its
// characters does, so when that one is rejected every token starting with
// the character is too. The remaining tokens are asked as usual, so every
// verdict is the grammar's own.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct llama_sampler;
struct llama_vocab;
struct llama_token_data;
struct llama_token_data_array;

namespace dovar::llm {

// Per vocabulary; built once for a loaded model.
class TokenGroups {
public:
    explicit TokenGroups(const llama_vocab& vocab);

    // -1 for a token that is always asked itself: end-of-generation tokens,
    // empty pieces, pieces that start inside a character, and characters
    // that no token stands for alone.
    std::int32_t group_of(std::int32_t token) const noexcept { return groups_[static_cast<std::size_t>(token)]; }
    // The token whose piece is exactly the group's first character.
    std::int32_t probe(std::int32_t group) const noexcept { return probes_[static_cast<std::size_t>(group)]; }
    std::size_t group_count() const noexcept { return probes_.size(); }
    std::size_t token_count() const noexcept { return groups_.size(); }

private:
    std::vector<std::int32_t> groups_;
    std::vector<std::int32_t> probes_;
};

// The bytes the grammar's UTF-8 decoder still waits for after this piece,
// given what it waited for before: > 0 inside a character, 0 after a whole
// one, < 0 after bytes it could not decode. A NUL ends the piece for it.
int utf8_pending_after(std::string_view piece, int pending) noexcept;

// Wraps a grammar sampler (not owned) and follows the tokens it accepts.
class GrammarFilter {
public:
    // Without groups, or for a grammar that names tokens ("<…>", which match
    // by id and not by text), every verdict is asked of the grammar itself.
    GrammarFilter(llama_sampler& grammar, const llama_vocab& vocab, std::shared_ptr<const TokenGroups> groups,
                  std::string_view grammar_text);
    ~GrammarFilter();
    GrammarFilter(const GrammarFilter&) = delete;
    GrammarFilter& operator=(const GrammarFilter&) = delete;

    // Advances the grammar past this token (one it accepts).
    void accept(std::int32_t token);
    bool accepts(std::int32_t token);
    // Sets the logit of every candidate the grammar rejects to -inf, exactly
    // as applying the grammar to the array would.
    void apply(llama_token_data_array& array);
    // The grammar itself, for candidates its groups cannot rule out.
    void ask(llama_token_data_array& array);
    // The tokens of the vocabulary that their group does not rule out, in id order.
    void open_tokens(std::vector<std::int32_t>& out);

private:
    bool grouped() const noexcept;
    void probe_groups();

    llama_sampler* grammar_;
    const llama_vocab* vocab_;
    std::shared_ptr<const TokenGroups> groups_;
    bool names_tokens_;
    int pending_ = 0;
    std::vector<char> allowed_;  // per group, after probe_groups()
    std::vector<std::int32_t> asked_;  // indices into the array being filtered
    std::vector<llama_token_data> scratch_;  // reused for every pass
    std::string piece_;
};

}  // namespace dovar::llm
