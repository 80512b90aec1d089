#include "dovar/commands/vorgang_answer.hpp"

#include <string>
#include <utility>

namespace dovar::commands {

Outcome respond_with_vorgang(const Result<Vorgang>& vorgang) {
    if (!vorgang) return std::unexpected(vorgang.error());
    std::string out;
    write_vorgang_json(*vorgang, out);
    return Reply::json_text(std::move(out));
}

}  // namespace dovar::commands
