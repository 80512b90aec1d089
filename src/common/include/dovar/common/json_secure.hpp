#pragma once
// A secret text (typed words, a password) read as a JSON string straight
// into a SecureString: from a text without an ordinary string between, from
// a parsed tree with the tree's copy zeroed.

#include <string>
#include <string_view>
#include <type_traits>

#include "dovar/common/json_record.hpp"
#include "dovar/common/secure.hpp"

namespace dovar::json {

template <>
struct Codec<SecureString> {
    template <class Src>
    static bool read(Src& src, SecureString& out) {
        const auto k = src.peek();
        if (!k) return false;
        if (*k != Kind::String) return fail_type(src, "a string");
        if constexpr (std::is_same_v<Src, TextReader>) {
            // A view of the text being read: no ordinary string holds a copy.
            std::string_view text;
            if (!src.read_string(text)) return false;
            out.assign(text);
            return true;
        } else {
            // The tree's own string is taken out and zeroed.
            std::string text;
            const bool ok = src.read_string(text);
            if (ok) out.assign(text);
            zeroize_free_bytes(text);
            return ok;
        }
    }
    template <class W>
    static void write(W& w, const SecureString& v) {
        w.string(v.view());
    }
};

}  // namespace dovar::json
