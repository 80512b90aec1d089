#pragma once
// A secret text (typed words, a password) read as a JSON string straight
// into a SecureString: from a text, escapes and all, without an ordinary
// string between; from a parsed tree with the tree's copy zeroed.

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
            // Unescaped straight into the secret: no ordinary string, not the
            // reader's own buffer, holds a copy.
            return src.read_string(TextReader::StringSink{
                &out,
                [](void* t, std::size_t size) {
                    auto* secret = static_cast<SecureString*>(t);
                    secret->clear();
                    secret->reserve(size);
                },
                [](void* t, std::string_view piece) { static_cast<SecureString*>(t)->append(piece); }});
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
