#pragma once
// Reading and writing C++ records as JSON with one set of rules for text and
// for value trees.
//
// A record type is declared once, next to the struct (found by argument-
// dependent lookup, so a hidden friend works too):
//
//   constexpr auto json_record(std::type_identity<Person>) {
//       using namespace dovar::json;
//       return record("Person",
//                     field("id", &Person::id),                        // required
//                     field("nick", &Person::nick, optional_none),      // std::optional; absent or null: none
//                     field("color", &Person::color, defaulted),        // absent: the member's initial value
//                     field<LastWins<Codec<std::string>>>("tags", &Person::tags, defaulted));
//   }
//
// and an enumeration likewise:
//
//   constexpr auto json_enum(std::type_identity<Level>) {
//       return dovar::json::enumeration<Level>("Level", {{"recognized", Level::Recognized}, {"likely", Level::Likely}});
//   }
//
// Declare these right after the type, before anything reads or writes it: a
// type is taken as a record or an enumeration when first used.
//
// A codec is any type with `template <class Src, class T> static bool read(Src&, T&)`
// and `template <class W, class T> static void write(W&, const T&)`; `Codec<T>`
// is the one chosen by type. Src is a TextReader or a TreeReader; W is a Writer
// or a TreeWriter (json_writer.hpp).

#include "dovar/common/json_reader.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace dovar::json {

// ---- declarations -------------------------------------------------------------

// What a missing key means. OptionalNone: absent reads as the member's initial
// value (none) in an object, but the element must be there (maybe null) in an array.
enum class Presence : std::uint8_t { Required, OptionalNone, Default };
inline constexpr Presence required = Presence::Required;
inline constexpr Presence optional_none = Presence::OptionalNone;
inline constexpr Presence defaulted = Presence::Default;

// When the writer emits a member.
enum class Emit : std::uint8_t { Always, WhenPresent, WhenNotEmpty };

template <class T>
struct Codec {
    static_assert(sizeof(T) == 0, "no JSON codec for this type: declare json_record or json_enum for it");
};

template <class S, class M, class C>
struct Field {
    using struct_type = S;
    using member_type = M;
    using codec = C;

    std::string_view key;
    M S::*member;
    Presence presence = Presence::Required;
    bool null_absent = false;  // null reads like an absent key
    std::string_view alias_key{};
    Emit emit = Emit::Always;

    // A second key accepted on reading (never written); both present is a repeat.
    constexpr Field alias(std::string_view a) const {
        Field f = *this;
        f.alias_key = a;
        return f;
    }
    constexpr Field null_as_absent() const {
        Field f = *this;
        f.null_absent = true;
        return f;
    }
    // Written only when the optional holds a value.
    constexpr Field only_when_present() const {
        Field f = *this;
        f.emit = Emit::WhenPresent;
        return f;
    }
    // Written only when the container has elements.
    constexpr Field only_when_not_empty() const {
        Field f = *this;
        f.emit = Emit::WhenNotEmpty;
        return f;
    }
};

template <class C = void, class S, class M>
constexpr auto field(std::string_view key, M S::*member, Presence presence = Presence::Required) {
    using Chosen = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
    return Field<S, M, Chosen>{key, member, presence};
}

template <class S, class... F>
struct RecordDesc {
    std::string_view name;  // "struct " + name in error texts
    std::tuple<F...> fields;
};

template <class F0, class... F>
constexpr auto record(std::string_view name, F0 first, F... rest) {
    using S = typename F0::struct_type;
    static_assert((std::is_same_v<S, typename F::struct_type> && ...), "fields of one record must belong to one struct");
    return RecordDesc<S, F0, F...>{name, std::tuple<F0, F...>{first, rest...}};
}

template <class E>
struct Named {
    std::string_view name;
    E value;
};

template <class E, std::size_t N>
struct EnumDesc {
    std::string_view name;
    std::array<Named<E>, N> values;  // declaration order: the order of the names in errors
    bool object_form = true;         // also accept {"name": null}

    constexpr EnumDesc strings_only() const {
        EnumDesc d = *this;
        d.object_form = false;
        return d;
    }
};

template <class E, std::size_t N>
constexpr EnumDesc<E, N> enumeration(std::string_view name, const Named<E> (&values)[N]) {
    EnumDesc<E, N> d{name, {}, true};
    for (std::size_t i = 0; i < N; ++i) d.values[i] = values[i];
    return d;
}

template <class T>
concept RecordType = std::is_class_v<T> && requires { json_record(std::type_identity<T>{}); };
template <class T>
concept EnumType = std::is_enum_v<T> && requires { json_enum(std::type_identity<T>{}); };

template <RecordType T>
inline constexpr auto record_of = json_record(std::type_identity<T>{});
template <EnumType T>
inline constexpr auto enum_of = json_enum(std::type_identity<T>{});

// ---- error helpers ------------------------------------------------------------

namespace detail {

std::string error_text(ReadErrorKind kind, std::string_view found, std::string_view expected);
std::string quoted_list(const std::string_view* names, std::size_t count);

template <class Src>
bool fail_found(Src& src, ReadErrorKind kind, std::string_view found, std::string_view expected) {
    return src.fail(kind, error_text(kind, found, expected));
}

// Consumes the pending value and says what it was.
template <class Src>
bool describe_pending(Src& src, std::string& found) {
    const auto kind = src.peek();
    if (!kind) return false;
    switch (*kind) {
    case Kind::Null: found = "null"; return src.read_null();
    case Kind::Bool: {
        bool b = false;
        if (!src.read_bool(b)) return false;
        found = b ? "boolean `true`" : "boolean `false`";
        return true;
    }
    case Kind::Number: {
        NumberRef n;
        if (!src.read_number(n)) return false;
        found = n.describe();
        return true;
    }
    case Kind::String: {
        std::string_view s;
        if (!src.read_string(s)) return false;
        found = "string \"";
        found.append(s);
        found += '"';
        return true;
    }
    case Kind::Array: found = "a sequence"; return src.skip();
    case Kind::Object: found = "a map"; return src.skip();
    }
    return false;
}

}  // namespace detail

template <class Src>
bool fail_type(Src& src, std::string_view expected) {
    std::string found;
    if (!detail::describe_pending(src, found)) return false;
    return detail::fail_found(src, ReadErrorKind::InvalidType, found, expected);
}

// ---- codecs of the basic types ----------------------------------------------

template <>
struct Codec<bool> {
    template <class Src>
    static bool read(Src& src, bool& out) {
        const auto k = src.peek();
        if (!k) return false;
        if (*k != Kind::Bool) return fail_type(src, "a boolean");
        return src.read_bool(out);
    }
    template <class W>
    static void write(W& w, bool v) {
        w.boolean(v);
    }
};

template <>
struct Codec<std::string> {
    template <class Src>
    static bool read(Src& src, std::string& out) {
        const auto k = src.peek();
        if (!k) return false;
        if (*k != Kind::String) return fail_type(src, "a string");
        return src.read_string(out);
    }
    template <class W>
    static void write(W& w, std::string_view v) {
        w.string(v);
    }
};

namespace detail {
template <class T>
constexpr std::string_view int_name() {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
    }
}
}  // namespace detail

template <class T>
    requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>)
struct Codec<T> {
    static constexpr std::string_view kExpected = detail::int_name<T>();

    template <class Src>
    static bool read(Src& src, T& out) {
        const auto k = src.peek();
        if (!k) return false;
        if (*k != Kind::Number) return fail_type(src, kExpected);
        NumberRef n;
        if (!src.read_number(n)) return false;
        if (n.kind == NumberKind::Unsigned) {
            if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                out = static_cast<T>(n.u);
                return true;
            }
        } else if (n.kind == NumberKind::Negative) {
            if constexpr (std::is_signed_v<T>) {
                if (n.i >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
                    out = static_cast<T>(n.i);
                    return true;
                }
            }
        } else {
            return detail::fail_found(src, ReadErrorKind::InvalidType, n.describe(), kExpected);
        }
        return detail::fail_found(src, ReadErrorKind::InvalidValue, n.describe(), kExpected);
    }
    template <class W>
    static void write(W& w, T v) {
        if constexpr (std::is_signed_v<T>) {
            if (v < 0) return w.i64(static_cast<std::int64_t>(v));
        }
        w.u64(static_cast<std::uint64_t>(v));
    }
};

template <>
struct Codec<double> {
    template <class Src>
    static bool read(Src& src, double& out) {
        const auto k = src.peek();
        if (!k) return false;
        if (*k != Kind::Number) return fail_type(src, "f64");
        NumberRef n;
        if (!src.read_number(n)) return false;
        if (!n.to_f64(out)) return detail::fail_found(src, ReadErrorKind::InvalidValue, n.describe(), "f64");
        return true;
    }
    template <class W>
    static void write(W& w, double v) {
        w.f64(v);
    }
};

template <>
struct Codec<float> {
    template <class Src>
    static bool read(Src& src, float& out) {
        const auto k = src.peek();
        if (!k) return false;
        if (*k != Kind::Number) return fail_type(src, "f32");
        NumberRef n;
        if (!src.read_number(n)) return false;
        if (!n.to_f32(out)) return detail::fail_found(src, ReadErrorKind::InvalidValue, n.describe(), "f32");
        return true;
    }
    template <class W>
    static void write(W& w, float v) {
        w.f32(v);
    }
};

// A 32-bit float as the writer puts it down (a non-finite one as null); null
// reads back as 0, so that one bad value cannot make a whole file unreadable.
struct F32NullAsZero {
    template <class Src>
    static bool read(Src& src, float& out) {
        const auto k = src.peek();
        if (!k) return false;
        if (*k == Kind::Null) {
            out = 0.0f;
            return src.read_null();
        }
        return Codec<float>::read(src, out);
    }
    template <class W>
    static void write(W& w, float v) {
        w.f32(v);
    }
};

// Any JSON value, taken over unchanged.
template <>
struct Codec<Value> {
    template <class Src>
    static bool read(Src& src, Value& out) {
        return src.take_value(out);
    }
    template <class W>
    static void write(W& w, const Value& v) {
        w.value(v);
    }
};

// ---- combinators ----------------------------------------------------------------

// std::optional of what C reads; null reads as none.
template <class C>
struct OptionalOf {
    template <class Src, class T>
    static bool read(Src& src, std::optional<T>& out) {
        const auto k = src.peek();
        if (!k) return false;
        if (*k == Kind::Null) {
            out.reset();
            return src.read_null();
        }
        out.emplace();
        return C::read(src, *out);
    }
    template <class W, class T>
    static void write(W& w, const std::optional<T>& v) {
        if (v) {
            C::write(w, *v);
        } else {
            w.null();
        }
    }
};

// A sequence container (push_back/emplace_back) of what C reads.
template <class C>
struct ListOf {
    template <class Src, class L>
    static bool read(Src& src, L& out) {
        const auto k = src.peek();
        if (!k) return false;
        if (*k != Kind::Array) return fail_type(src, "a sequence");
        out.clear();
        if (!src.begin_array()) return false;
        for (bool first = true;; first = false) {
            const Step step = src.next_element(first);
            if (step == Step::End) return true;
            if (step == Step::Error) return false;
            [[maybe_unused]] const std::size_t before = src.offset();
            out.emplace_back();
            if (!C::read(src, out.back())) return false;
            if constexpr (requires { src.remaining(); out.reserve(1); }) {
                if (first && src.depth() == 1) reserve_like_first(src, out, src.offset() - before);
            }
        }
    }
    template <class W, class L>
    static void write(W& w, const L& v) {
        w.begin_array();
        for (const auto& e : v) C::write(w, e);
        w.end_array();
    }

private:
    // A whole file that is one array of rows (the stores' common form): guess the
    // row count from the first row so that the rows are not moved (and fresh
    // pages not touched twice) while the list grows. Capped by what the rest of
    // the text could hold; reserved but untouched memory costs little.
    template <class Src, class L>
    static void reserve_like_first(Src& src, L& out, std::size_t first_size) {
        constexpr std::size_t kMinRows = 64;
        const std::size_t rest = src.remaining();
        std::size_t guess = rest / (first_size + 1) + 1;
        guess += guess / 8;
        const std::size_t cap = (4 * rest + 4096) / sizeof(typename L::value_type);
        if (guess >= kMinRows) out.reserve(std::min(guess, cap));
    }
};

// A map from string keys (std::map, std::unordered_map) of what C reads; a key
// repeated in text fails or the last one wins.
// Reads an object ("a map" otherwise) member by member: `member(key)` reads
// the value, and false from it stops the read. The key's view dies with the
// next string read.
template <class Src, class F>
bool read_object_members(Src& src, F&& member) {
    const auto k = src.peek();
    if (!k) return false;
    if (*k != Kind::Object) return fail_type(src, "a map");
    if (!src.begin_object()) return false;
    for (bool first = true;; first = false) {
        std::string_view key;
        const Step step = src.next_member(first, key);
        if (step == Step::End) return true;
        if (step == Step::Error) return false;
        if (!member(key)) return false;
    }
}

template <class C, Repeats R = Repeats::Reject>
struct MapOf {
    template <class Src, class M>
    static bool read(Src& src, M& out) {
        out.clear();
        return read_object_members(src, [&](std::string_view key) {
            auto [it, inserted] = out.try_emplace(typename M::key_type(key));
            if (!inserted) {
                if constexpr (R == Repeats::Reject) {
                    return src.fail(ReadErrorKind::Syntax, "duplicate key \"" + std::string(key) + "\"");
                } else {
                    it->second = typename M::mapped_type{};
                }
            }
            return C::read(src, it->second);
        });
    }
    template <class W, class M>
    static void write(W& w, const M& v) {
        w.begin_object();
        for (const auto& [key, value] : v) {
            w.key(key);
            C::write(w, value);
        }
        w.end_object();
    }
};

template <class C>
using LastWins = MapOf<C, Repeats::LastWins>;

template <class T>
struct Codec<std::optional<T>> : OptionalOf<Codec<T>> {};
template <class T, class A>
struct Codec<std::vector<T, A>> : ListOf<Codec<T>> {};
template <class T, class Cmp, class A>
struct Codec<std::map<std::string, T, Cmp, A>> : MapOf<Codec<T>> {};

// ---- enumerations ---------------------------------------------------------------

namespace detail {

template <class E>
bool unknown_variant(auto& src, std::string_view name) {
    constexpr auto& d = enum_of<E>;
    std::array<std::string_view, d.values.size()> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = d.values[i].name;
    return src.fail(ReadErrorKind::UnknownVariant, "unknown variant `" + std::string(name) + "`, expected " +
                                                       quoted_list(names.data(), names.size()));
}

template <class E>
constexpr const E* find_variant(std::string_view name) {
    for (const auto& v : enum_of<E>.values) {
        if (v.name == name) return &v.value;
    }
    return nullptr;
}

}  // namespace detail

template <EnumType E>
struct Codec<E> {
    template <class Src>
    static bool read(Src& src, E& out) {
        constexpr auto& d = enum_of<E>;
        const auto k = src.peek();
        if (!k) return false;
        if (*k == Kind::String) {
            std::string_view name;
            if (!src.read_string(name)) return false;
            const E* v = detail::find_variant<E>(name);
            if (v == nullptr) return detail::unknown_variant<E>(src, name);
            out = *v;
            return true;
        }
        if (*k == Kind::Object && d.object_form) return read_object(src, out);
        return fail_type(src, d.object_form ? "string or map" : "a string");
    }

    template <class W>
    static void write(W& w, E v) {
        for (const auto& n : enum_of<E>.values) {
            if (n.value == v) return w.string(n.name);
        }
        w.null();  // a value outside the declared names
    }

private:
    // {"name": null}; the key count is checked before the name and the null so
    // that text and trees fail the same way.
    template <class Src>
    static bool read_object(Src& src, E& out) {
        if (!src.begin_object()) return false;
        std::string_view key;
        Step step = src.next_member(true, key);
        if (step == Step::Error) return false;
        if (step == Step::End) {
            return detail::fail_found(src, ReadErrorKind::InvalidValue, "an empty map", "map with a single key");
        }
        std::string name(key);
        const auto vk = src.peek();
        if (!vk) return false;
        const bool unit = *vk == Kind::Null;
        std::string found;
        if (unit ? !src.read_null() : !detail::describe_pending(src, found)) return false;
        step = src.next_member(false, key);
        if (step == Step::Error) return false;
        if (step == Step::Value) {
            return detail::fail_found(src, ReadErrorKind::InvalidValue, "a map with more than one key",
                                      "map with a single key");
        }
        const E* v = detail::find_variant<E>(name);
        if (v == nullptr) return detail::unknown_variant<E>(src, name);
        if (!unit) return detail::fail_found(src, ReadErrorKind::InvalidType, found, "unit variant");
        out = *v;
        return true;
    }
};

// ---- records --------------------------------------------------------------------

namespace detail {

template <class S>
struct RecordInfo {
    static constexpr auto& desc = record_of<S>;
    using Fields = std::remove_cvref_t<decltype(desc.fields)>;
    static constexpr std::size_t N = std::tuple_size_v<Fields>;

    template <class F>
    static constexpr auto collect(F f) {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return std::array<decltype(f(std::get<0>(desc.fields))), N>{f(std::get<I>(desc.fields))...};
        }(std::make_index_sequence<N>{});
    }

    static constexpr auto keys = collect([](const auto& f) { return f.key; });
    static constexpr auto aliases = collect([](const auto& f) { return f.alias_key; });
    static constexpr auto presence = collect([](const auto& f) { return f.presence; });
    static constexpr auto null_absent = collect([](const auto& f) { return f.null_absent; });

    // Records are mostly written in declaration order: try the field after the last one first.
    static std::size_t find(std::string_view key, std::size_t hint) noexcept {
        if (hint < N && keys[hint] == key) return hint;
        for (std::size_t i = 0; i < N; ++i) {
            if (keys[i] == key) return i;
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (!aliases[i].empty() && aliases[i] == key) return i;
        }
        return N;
    }

    template <class Src>
    static bool read_at(Src& src, S& out, std::size_t index) {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            bool ok = false;
            ((index == I ? (ok = read_one<I>(src, out), true) : false) || ...);
            return ok;
        }(std::make_index_sequence<N>{});
    }

    template <std::size_t I, class Src>
    static bool read_one(Src& src, S& out) {
        constexpr const auto& f = std::get<I>(desc.fields);
        using F = std::remove_cvref_t<decltype(f)>;
        return F::codec::read(src, out.*(f.member));
    }

    static std::string type_text() { return "struct " + std::string(desc.name); }
};

template <class S, class Src>
bool read_record_object(Src& src, S& out) {
    using I = RecordInfo<S>;
    if (!src.begin_object()) return false;
    std::bitset<I::N> seen;
    std::bitset<I::N> present;
    std::size_t hint = 0;
    [[maybe_unused]] const std::size_t mark = src.key_mark();
    [[maybe_unused]] bool unknown = false;
    for (bool first = true;; first = false) {
        std::string_view key;
        const Step step = src.next_member(first, key);
        if (step == Step::End) break;
        if (step == Step::Error) return false;
        const std::size_t idx = I::find(key, hint);
        if (idx == I::N) {
            if constexpr (Src::kKeysMayRepeat) {
                src.note_key(key);
                unknown = true;
            }
            if (!src.skip()) return false;
            continue;
        }
        if (seen[idx]) return src.fail(ReadErrorKind::Syntax, "duplicate field `" + std::string(I::keys[idx]) + "`");
        seen[idx] = true;
        hint = idx + 1;
        if (I::null_absent[idx]) {
            const auto k = src.peek();
            if (!k) return false;
            if (*k == Kind::Null) {
                if (!src.read_null()) return false;
                continue;
            }
        }
        if (!I::read_at(src, out, idx)) return false;
        present[idx] = true;
    }
    if constexpr (Src::kKeysMayRepeat) {
        if (unknown && !src.check_keys(mark)) return false;
    }
    for (std::size_t i = 0; i < I::N; ++i) {
        if (I::presence[i] == Presence::Required && !present[i]) {
            return src.fail(ReadErrorKind::MissingField, "missing field `" + std::string(I::keys[i]) + "`");
        }
    }
    return true;
}

template <class S, class Src>
bool read_record_array(Src& src, S& out) {
    using I = RecordInfo<S>;
    if (!src.begin_array()) return false;
    std::size_t i = 0;
    for (bool first = true;; first = false) {
        Step step = src.next_element(first);
        if (step == Step::End) break;
        if (step == Step::Error) return false;
        if (i == I::N) {
            std::size_t length = I::N;
            do {
                if (!src.skip()) return false;
                ++length;
                step = src.next_element(false);
                if (step == Step::Error) return false;
            } while (step != Step::End);
            return src.fail(ReadErrorKind::InvalidLength,
                            "invalid length " + std::to_string(length) + ", expected fewer elements in array");
        }
        if (I::null_absent[i]) {
            const auto k = src.peek();
            if (!k) return false;
            if (*k == Kind::Null) {
                if (!src.read_null()) return false;
                if (I::presence[i] == Presence::Required) {
                    return src.fail(ReadErrorKind::MissingField, "missing field `" + std::string(I::keys[i]) + "`");
                }
                ++i;
                continue;
            }
        }
        if (!I::read_at(src, out, i)) return false;
        ++i;
    }
    for (; i < I::N; ++i) {
        if (I::presence[i] != Presence::Default) {
            return src.fail(ReadErrorKind::InvalidLength, "invalid length " + std::to_string(i) + ", expected " +
                                                              I::type_text() + " with " + std::to_string(I::N) +
                                                              " elements");
        }
    }
    return true;
}

template <class W, class S, class F>
void write_field(W& w, const S& rec, const F& f) {
    const auto& v = rec.*(f.member);
    if constexpr (requires { v.has_value(); }) {
        if (f.emit == Emit::WhenPresent && !v.has_value()) return;
    }
    if constexpr (requires { v.empty(); }) {
        if (f.emit == Emit::WhenNotEmpty && v.empty()) return;
    }
    w.key(f.key);
    F::codec::write(w, v);
}

}  // namespace detail

// A record as an object (fields by key) or as a positional array.
template <RecordType S>
struct Codec<S> {
    template <class Src>
    static bool read(Src& src, S& out) {
        const auto k = src.peek();
        if (!k) return false;
        if (*k == Kind::Object) return detail::read_record_object(src, out);
        if (*k == Kind::Array) return detail::read_record_array(src, out);
        return fail_type(src, detail::RecordInfo<S>::type_text());
    }
    // Members in declaration order.
    template <class W>
    static void write(W& w, const S& v) {
        w.begin_object();
        std::apply([&](const auto&... f) { (detail::write_field(w, v, f), ...); }, record_of<S>.fields);
        w.end_object();
    }
};

// Writes a record in its array shape: every field, in declaration order.
template <RecordType S>
struct AsArray {
    template <class Src>
    static bool read(Src& src, S& out) {
        return Codec<S>::read(src, out);
    }
    template <class W>
    static void write(W& w, const S& v) {
        w.begin_array();
        std::apply([&](const auto&... f) { (std::remove_cvref_t<decltype(f)>::codec::write(w, v.*(f.member)), ...); },
                   record_of<S>.fields);
        w.end_array();
    }
};

// ---- entry points ---------------------------------------------------------------

template <class T, class C = Codec<T>, class Src>
bool read(Src& src, T& out) {
    return C::read(src, out);
}

// One whole JSON text as a T; only white space may follow.
template <class T, class C = Codec<T>>
std::expected<T, ReadError> from_text(std::string_view text) {
    TextReader reader(text);
    T out{};
    if (!C::read(reader, out) || !reader.finish()) return std::unexpected(std::move(reader.error()));
    return out;
}

// A value tree as a T; the tree is taken over (strings are moved out).
template <class T, class C = Codec<T>>
std::expected<T, ReadError> from_value(Value value) {
    TreeReader reader(value);
    T out{};
    if (!C::read(reader, out)) return std::unexpected(std::move(reader.error()));
    return out;
}

// Any value, unchanged, as a new tree.
template <class Src>
std::expected<Value, ReadError> read_json_value(Src& src) {
    Value out;
    if (!src.take_value(out)) return std::unexpected(std::move(src.error()));
    return out;
}

// ---- hand-written readers ---------------------------------------------------------

// Next element of an array: nullopt after the last one.
template <class T>
using Next = std::expected<std::optional<T>, ReadError>;

template <class Src>
class ArrayReader {
public:
    // Opens the pending value, which must be an array ("a sequence").
    static std::expected<ArrayReader, ReadError> open(Src& src) {
        const auto k = src.peek();
        if (!k) return std::unexpected(std::move(src.error()));
        if (*k != Kind::Array) {
            fail_type(src, "a sequence");
            return std::unexpected(std::move(src.error()));
        }
        if (!src.begin_array()) return std::unexpected(std::move(src.error()));
        return ArrayReader(src);
    }

    template <class T, class C = Codec<T>>
    Next<T> next() {
        if (done_) return std::optional<T>{};
        const Step step = src_->next_element(first_);
        first_ = false;
        if (step == Step::Error) return std::unexpected(std::move(src_->error()));
        if (step == Step::End) {
            done_ = true;
            return std::optional<T>{};
        }
        std::optional<T> out(std::in_place);
        if (!C::read(*src_, *out)) return std::unexpected(std::move(src_->error()));
        ++count_;
        return out;
    }

    std::size_t count() const noexcept { return count_; }  // elements read so far
    bool done() const noexcept { return done_; }
    Src& source() noexcept { return *src_; }

private:
    explicit ArrayReader(Src& src) : src_(&src) {}
    Src* src_;
    bool first_ = true;
    bool done_ = false;
    std::size_t count_ = 0;
};

template <class Src>
class ObjectReader {
public:
    // Opens the pending value, which must be an object ("a map").
    static std::expected<ObjectReader, ReadError> open(Src& src) {
        const auto k = src.peek();
        if (!k) return std::unexpected(std::move(src.error()));
        if (*k != Kind::Object) {
            fail_type(src, "a map");
            return std::unexpected(std::move(src.error()));
        }
        if (!src.begin_object()) return std::unexpected(std::move(src.error()));
        return ObjectReader(src);
    }

    // The next key (valid until its value is read); nullopt after the last entry.
    // Every value must be read or skipped before the next key.
    Next<std::string_view> next_key() {
        if (done_) return std::optional<std::string_view>{};
        if (pending_) {
            src_->fail(ReadErrorKind::InvalidValue, "value is missing");
            return std::unexpected(std::move(src_->error()));
        }
        std::string_view key;
        const Step step = src_->next_member(first_, key);
        first_ = false;
        if (step == Step::Error) return std::unexpected(std::move(src_->error()));
        if (step == Step::End) {
            done_ = true;
            if (!src_->check_keys(mark_)) return std::unexpected(std::move(src_->error()));
            return std::optional<std::string_view>{};
        }
        src_->note_key(key);
        pending_ = true;
        return std::optional<std::string_view>(key);
    }

    template <class T, class C = Codec<T>>
    std::expected<T, ReadError> value() {
        if (!pending_) {
            src_->fail(ReadErrorKind::InvalidValue, "value is missing");
            return std::unexpected(std::move(src_->error()));
        }
        pending_ = false;
        T out{};
        if (!C::read(*src_, out)) return std::unexpected(std::move(src_->error()));
        return out;
    }

    std::expected<void, ReadError> skip_value() {
        if (!pending_) {
            src_->fail(ReadErrorKind::InvalidValue, "value is missing");
            return std::unexpected(std::move(src_->error()));
        }
        pending_ = false;
        if (!src_->skip()) return std::unexpected(std::move(src_->error()));
        return {};
    }

    // Requires the object to be at its end ("fewer elements in map" otherwise).
    std::expected<void, ReadError> end() {
        if (done_) return {};
        if (!pending_) {
            auto key = next_key();
            if (!key) return std::unexpected(std::move(key.error()));
            if (!key->has_value()) return {};
        }
        src_->fail(ReadErrorKind::InvalidLength, "expected fewer elements in map");
        return std::unexpected(std::move(src_->error()));
    }

    Src& source() noexcept { return *src_; }

private:
    explicit ObjectReader(Src& src) : src_(&src), mark_(src.key_mark()) {}
    Src* src_;
    std::size_t mark_;
    bool first_ = true;
    bool done_ = false;
    bool pending_ = false;
};

template <class Src>
Next<std::uint64_t> next_json_u64_element(ArrayReader<Src>& a) {
    return a.template next<std::uint64_t>();
}
template <class Src>
Next<double> next_json_f64_element(ArrayReader<Src>& a) {
    return a.template next<double>();
}
template <class Src>
Next<std::string> next_json_string_element(ArrayReader<Src>& a) {
    return a.template next<std::string>();
}
template <class Src>
Next<std::optional<std::string>> next_json_opt_string_element(ArrayReader<Src>& a) {
    return a.template next<std::optional<std::string>>();
}
template <class Src>
Next<bool> next_json_bool_element(ArrayReader<Src>& a) {
    return a.template next<bool>();
}
// The value of the key just read.
template <class Src>
std::expected<std::uint64_t, ReadError> next_json_u64_value(ObjectReader<Src>& o) {
    return o.template value<std::uint64_t>();
}

}  // namespace dovar::json
