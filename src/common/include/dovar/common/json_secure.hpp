#pragma once
// A secret text (typed words, a password) read as a JSON string straight
// into a SecureString; the reader's own copy is zeroed.

#include <string>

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
        std::string text;
        const bool ok = src.read_string(text);
        if (ok) out.assign(text);
        zeroize_free_bytes(text);
        return ok;
    }
    template <class W>
    static void write(W& w, const SecureString& v) {
        w.string(v.view());
    }
};

}  // namespace dovar::json
