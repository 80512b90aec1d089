// "inhalt.bin": the exact bytes of the empty index, round trips, and every
// way a plaintext fails to read.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "dovar/common/base64.hpp"
#include "dovar/search/vector.hpp"
#include "dovar/storage/keychain.hpp"
#include "dovar/storage/sealed.hpp"
#include "support.h"

namespace dovar::search {
namespace {

using test::chunk;
using test::meta;

// Opens in binary mode so that no byte is translated on any platform. A file that cannot be opened
// reads as an empty string, which evp_open then turns down as too short.
std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds an unsealed index image by hand: four magic bytes, the header length in eight bytes, the
// header, then the vector codes. The header is not checked, so the tests can pass broken JSON. The
// length written here matches the header, and a test that needs a wrong one patches bytes 4 to 11
// afterwards.
SecureBytes plaintext(std::string_view header, std::string_view codes = {}) {
    SecureBytes out;
    out.insert(out.end(), {'B', 'S', 'X', '1'});
    const std::uint64_t l = header.size();
    // Lowest byte first, whatever the byte order of the machine: a length of 300 gives 0x2C, 0x01
    // and six zero bytes.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(l >> (8 * i)));
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), codes.begin(), codes.end());
    return out;
}

// Exactly 93 characters with no white space. The first test compares byte for byte, so key order
// and spacing matter here, and an edit also changes the 93 and the 105 expected there.
constexpr std::string_view kEmpty =
    R"({"version":1,"modelId":null,"dimensions":0,"nextKey":0,"sources":[],"chunks":[],"vectors":[]})";

class SearchFileTest : public test::SearchTest {
protected:
    // Nonce ‖ ciphertext ‖ tag opened with plain EVP under the data key.
    std::optional<std::string> evp_open(const std::string& sealed, std::string_view label) {
        // The keychain entry holds the key as base64 text. A missing entry and one that does not
        // decode to 32 bytes both end as nullopt instead of reaching the cipher.
        const auto text = data_.secrets()->peek(storage::kKeychainService, "data-key");
        auto key = base64_decode(Base64::Standard, text.value_or(""));
        // 28 is the 12-byte nonce plus the 16-byte tag. The check has to come before the buffer is
        // sized, because sealed.size() - 28 is unsigned and would wrap to a huge number for
        // shorter input.
        if (!key || key->size() != 32 || sealed.size() < 28) return std::nullopt;
        const auto* s = reinterpret_cast<const unsigned char*>(sealed.data());
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        std::string out(sealed.size() - 28, '\0');
        auto* o = reinterpret_cast<unsigned char*>(out.data());
        int len = 0;
        // The order of these calls is fixed by GCM. The label goes in with a null output pointer,
        // which makes it authenticated data and not ciphertext; the tag is set before the final
        // call, since that call is what compares it. A different label or one changed byte
        // therefore fails at the last step, after the output has been filled, so the result must
        // not be used unless ok is true.
        const bool ok =
            EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key->data(), s) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(label.data()),
                              static_cast<int>(label.size())) == 1 &&
            EVP_DecryptUpdate(ctx, o, &len, s + 12, static_cast<int>(out.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(s + sealed.size() - 16)) == 1 &&
            EVP_DecryptFinal_ex(ctx, o + out.size(), &len) == 1;
        // Freed before ok is tested, so the failing path releases the context too.
        EVP_CIPHER_CTX_free(ctx);
        if (!ok) return std::nullopt;
        return out;
    }
};

// Checks the written file without the storage reader: the seal is opened with plain EVP calls and
// the content compared with a string put together here. The size is 4 + 8 + 93 = 105 bytes, with
// no codes because there are no vectors.
TEST_F(SearchFileTest, EmptyIndexIsMagicLengthAndTheFixedHeader) {
    ASSERT_TRUE(write_search_index_file(make_search_index()));
    const auto plain = evp_open(read_all(search_index_path()), "Dovar Ziror search index v1");
    ASSERT_TRUE(plain);
    std::string expected = "BSX1";
    // The header length 93 fits into the lowest byte, so the other seven bytes of the length are
    // zero.
    expected.push_back(93);
    expected.append(7, '\0');
    expected += kEmpty;
    EXPECT_EQ(plain->size(), 105U);
    EXPECT_EQ(*plain, expected);
    // The reading direction starts from a hand-built image, so an error made alike by writer and
    // reader would still show. A freshly read index must not count as changed, hence the check on
    // dirty.
    auto back = read_search_index_file(plaintext(kEmpty));
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->modelId);
    EXPECT_TRUE(back->sources.empty());
    EXPECT_EQ(back->vectors.rows(), 0U);
    EXPECT_FALSE(back->dirty);
}

// An index with a German recording of two chunks and an English document of one. Most optional
// fields of the recording and its body chunk are filled while the document leaves them out, so a
// round trip covers both present and absent values.
SearchIndex populated() {
    SearchIndex index = make_search_index(9);
    index.modelId = "emb";
    SourceMeta m = meta("Besprechung Haushalt");
    m.folderId = "f1";
    m.labels = {"l1", "l2"};
    m.category = "meeting";
    m.people = {"p1"};
    m.signature = "0123456789abcdef";
    m.recordedMs = 1'700'000'000'000;
    ChunkRecord body = chunk("", "Wir sprechen über die Häuser und den Haushalt.");
    body.start = 1.5;
    body.end = 7.25;
    body.speaker = "Anna";
    body.heading = "Zusammenfassung";
    const auto a = test::add_source(index, "rec-a", m, {chunk("", "Besprechung Haushalt", ChunkRole::Title), body});
    SourceMeta d = meta("Notes", "en");
    d.kind = SourceKind::Document;
    const auto b = test::add_source(index, "doc-b", d, {chunk("", "The houses were painted in spring.")});
    // x runs on across the three vectors, so they differ from each other: the first starts near
    // -0.53, the second near 2.8. Each has nine values to match the dimension given to
    // make_search_index.
    float x = 0.1f;
    for (const auto key : {a[0], a[1], b[0]}) {
        std::vector<float> v(9);
        for (float& c : v) c = (x += 0.37f) - 1.0f;
        const ScaledCodes q = quantize_vector(v);
        add_search_vector(index, key, q.codes, q.scale);
    }
    return index;
}

// Vectors are looked up by key, so a different row order passes here;
// SwapRemovalsWriteTheNewRowOrder compares the order itself. For the signs just the size is
// compared.
void expect_same_index(const SearchIndex& a, const SearchIndex& b) {
    EXPECT_EQ(a.modelId, b.modelId);
    EXPECT_EQ(a.dimensions, b.dimensions);
    EXPECT_EQ(a.nextKey, b.nextKey);
    EXPECT_EQ(a.sources, b.sources);
    EXPECT_EQ(a.chunks, b.chunks);
    // A failed ASSERT leaves this helper but not the calling test, which goes on with its next
    // statement. Equal row counts together with the lookups below show that b has no extra
    // vectors.
    ASSERT_EQ(a.vectors.rows(), b.vectors.rows());
    for (const auto key : a.vectors.keys) {
        const auto va = search_vector_of_key(a, key);
        const auto vb = search_vector_of_key(b, key);
        // Must stay fatal, because the next lines dereference both results.
        ASSERT_TRUE(va && vb);
        EXPECT_EQ(va->codes, vb->codes);
        EXPECT_EQ(va->scale, vb->scale);
    }
    EXPECT_EQ(a.vectors.signs.size(), b.vectors.signs.size());
    EXPECT_EQ(a.lexical.chunkLanguage, b.lexical.chunkLanguage);
}

TEST_F(SearchFileTest, PopulatedIndexRoundTripsWithItsSearchResults) {
    SearchIndex index = populated();
    ASSERT_TRUE(write_search_index_file(index));
    auto plain = storage::read_sealed_file(search_index_path(), "Dovar Ziror search index v1");
    ASSERT_TRUE(plain);
    auto back = read_search_index_file(std::move(*plain));
    ASSERT_TRUE(back) << back.error().message;
    expect_same_index(index, *back);

    // Takes the index by value since install_index consumes it. The result keeps the order of the
    // hits and pairs source with snippet, but leaves the scores out.
    auto hits = [](SearchIndex i, std::string_view q) {
        test::install_index(std::move(i));
        std::vector<std::string> out;
        for (const SearchHit& h : run_hybrid_search(q, 10, {})) out.push_back(h.sourceId + "/" + h.snippet);
        return out;
    };
    // Has to run before *back is moved into the first search. The copy has been through the format
    // twice, so equal hits show that a second pass changes nothing the search depends on.
    const auto again = serialize_search_index(*back);
    auto copy = read_search_index_file(SecureBytes(again.begin(), again.end()));
    ASSERT_TRUE(copy);
    const auto from_file = hits(std::move(*back), "Häuser houses");
    // The German body chunk holds "Häuser" and the English document "houses", so each query word
    // brings in one hit.
    EXPECT_EQ(from_file.size(), 2U);
    EXPECT_EQ(hits(std::move(*copy), "Häuser houses"), from_file);
}

TEST_F(SearchFileTest, UnreadablePlaintextsAreAppThree) {
    // Two dimensions and one vector call for exactly two code bytes after the header. The cases
    // below supply one and three.
    const std::string one_vector =
        R"({"version":1,"modelId":null,"dimensions":2,"nextKey":0,"sources":[],"chunks":[],"vectors":[[1,0.5]]})";
    // An unfinished prefix: the "role summary" case adds the record and the closing brackets.
    const std::string chunk_of = R"({"version":1,"dimensions":0,"nextKey":1,"sources":[],"chunks":[[1,)";
    struct Case {
        const char* name;
        SecureBytes plain;
    };
    auto raw = [](std::string_view s) { return SecureBytes(s.begin(), s.end()); };
    SecureBytes long_l = plaintext(kEmpty);
    // Byte 4 is the lowest byte of the length, which now claims 200 bytes where 93 follow.
    long_l[4] = 200;
    SecureBytes huge_l = plaintext(kEmpty);
    for (int i = 4; i < 12; ++i) huge_l[i] = 0xFF;
    // The length becomes 0xFFFFFFFFFFFFFFF0, which is 2^64 - 16. Read as a signed number it would
    // be -16 and would pass a plain "not larger than the rest" comparison.
    huge_l[4] = 0xF0;
    std::vector<Case> cases;
    // The size is given explicitly because the literal contains zero bytes, at the first of which
    // a conversion from a C string would stop. Eleven bytes are one short of magic plus length.
    cases.push_back({"11 bytes", raw(std::string_view("BSX1\x05\0\0\0\0\0\0", 11))});
    cases.push_back({"wrong magic", [&] { auto p = plaintext(kEmpty); p[3] = '2'; return p; }()});
    cases.push_back({"L beyond the rest", std::move(long_l)});
    cases.push_back({"L near 2^64", std::move(huge_l)});
    cases.push_back({"code byte missing", plaintext(one_vector, "\x01")});
    cases.push_back({"code byte extra", plaintext(one_vector, "\x01\x02\x03")});
    // This header and several below also lack modelId. The lenient test shows that this is
    // accepted, so the flaw in the case name is what must cause the failure.
    cases.push_back({"missing version", plaintext(R"({"dimensions":0,"nextKey":0,"sources":[],"chunks":[],"vectors":[]})")});
    cases.push_back({"missing chunks", plaintext(R"({"version":1,"dimensions":0,"nextKey":0,"sources":[],"vectors":[]})")});
    cases.push_back({"role summary", plaintext(chunk_of + R"({"source":"s","role":"summary","text":"t","hash":"h"}]],"vectors":[]})")});
    cases.push_back({"kind other", plaintext(R"({"version":1,"dimensions":0,"nextKey":0,"sources":[["s",{"meta":{"kind":"note"},"keys":[]}]],"chunks":[],"vectors":[]})")});
    cases.push_back({"repeated key", plaintext(R"({"version":1,"version":1,"dimensions":0,"nextKey":0,"sources":[],"chunks":[],"vectors":[]})")});
    // plaintext counts the "x" into the length, giving 94, so the length checks pass and the JSON
    // reader has to notice the leftover character.
    cases.push_back({"trailing byte in L", plaintext(std::string(kEmpty) + "x")});
    cases.push_back({"negative integer", plaintext(R"({"version":1,"dimensions":0,"nextKey":-1,"sources":[],"chunks":[],"vectors":[]})")});
    cases.push_back({"fractional integer", plaintext(R"({"version":1,"dimensions":0.5,"nextKey":0,"sources":[],"chunks":[],"vectors":[]})")});
    // 4294967296 is 2^32, one more than an unsigned 32-bit integer can hold.
    cases.push_back({"u32 overflow", plaintext(R"({"version":1,"dimensions":0,"nextKey":4294967296,"sources":[],"chunks":[],"vectors":[]})")});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each plaintext is moved out of its case and so can be read just once. The fatal check
        // below stops the loop at the first case that loads.
        auto r = read_search_index_file(std::move(c.plain));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), app_error(ErrorCode::E_APP_03));
    }
}

TEST_F(SearchFileTest, LenientReadsThatStillLoad) {
    // White space around the header inside L, another version, no modelId.
    auto spaced = read_search_index_file(plaintext(
        R"(  {"version":7,"dimensions":0,"nextKey":3,"sources":[],"chunks":[],"vectors":[],"extra":{"x":[1]}} )"));
    // The unknown "extra" member, with its nested object and array, must be skipped and not
    // refused.
    ASSERT_TRUE(spaced) << spaced.error().message;
    EXPECT_EQ(spaced->nextKey, 3U);
    EXPECT_FALSE(spaced->modelId);

    // {} meta; "EN" goes to the "" engine, an unlisted source to "de"; a
    // repeated vector key keeps the later entry; the array form of a record.
    const std::string header =
        R"({"version":1,"modelId":"m","dimensions":2,"nextKey":4,)"
        R"("sources":[["a",{"meta":{},"keys":[1]}],["b",{"meta":{"language":"EN"},"keys":[2]}]],)"
        R"("chunks":[[1,{"source":"a","role":"body","text":"Die Häuser","hash":"h"}],)"
        R"([2,["b","body","Die Häuser",null,null,null,null,"h"]],)"
        R"([3,{"source":"zz","role":"title","text":"Die Häuser","hash":"h"}]],)"
        R"("vectors":[[1,0.5],[1,0.25]]})";
    // Two vector entries of two dimensions need four code bytes, even though both entries name key
    // 1. The first takes 1 and 2, the second 3 and 4; the later entry wins, so one row stays, with
    // codes 3, 4 and scale 0.25.
    auto read = read_search_index_file(plaintext(header, "\x01\x02\x03\x04"));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->sources.at("a").meta, SourceMeta{});
    EXPECT_EQ(read->lexical.chunkLanguage.at(1), "");
    // The language code is matched with its case: "EN" is not taken as "en".
    EXPECT_EQ(read->lexical.chunkLanguage.at(2), "");
    EXPECT_EQ(read->lexical.chunkLanguage.at(3), "de");
    // The array form gives null for the fields it lacks, and null must read as an absent value,
    // not as 0.
    EXPECT_FALSE(read->chunks.at(2).start);
    ASSERT_EQ(read->vectors.rows(), 1U);
    const auto v = search_vector_of_key(*read, 1);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->scale, 0.25f);
    EXPECT_EQ(v->codes, (std::vector<std::int8_t>{3, 4}));
    // "die" is a German stop word: the "de" engine drops it, the "" engine keeps it.
    EXPECT_EQ(read->lexical.engines.at("")->documents_with("die"), 2U);
    EXPECT_EQ(read->lexical.engines.at("de")->documents_with("die"), 0U);
    // Chunk 3 is the one chunk in the "de" engine, and its "Häuser" is indexed under the stem
    // "haus".
    EXPECT_EQ(read->lexical.engines.at("de")->documents_with("haus"), 1U);

    // Zero dimensions with one vector: a row of no codes and an empty codes area.
    auto zero = read_search_index_file(plaintext(
        R"({"version":1,"dimensions":0,"nextKey":0,"sources":[],"chunks":[],"vectors":[[5,1.0]]})"));
    ASSERT_TRUE(zero) << zero.error().message;
    EXPECT_EQ(zero->vectors.rows(), 1U);
    EXPECT_TRUE(search_vector_of_key(*zero, 5));
}

// Taking out the first row is the case that can reorder the rest: if the last row fills the gap,
// keys 1, 2, 3 become 3, 2. The codes and signs carry no keys of their own, so file and memory
// must agree on the row order or a key would get another chunk's vector.
TEST_F(SearchFileTest, SwapRemovalsWriteTheNewRowOrder) {
    SearchIndex index = populated();
    const std::uint32_t first = index.vectors.keys[0];
    remove_search_vector(index, first);
    const std::uint32_t last_key = index.vectors.keys.back();
    // The map from key to row must follow the removal, so the last key has to point at the last
    // remaining row.
    EXPECT_EQ(index.vectors.rowOfKey.at(last_key), index.vectors.rows() - 1);
    ASSERT_TRUE(write_search_index_file(index));
    auto plain = storage::read_sealed_file(search_index_path(), "Dovar Ziror search index v1");
    ASSERT_TRUE(plain);
    auto back = read_search_index_file(std::move(*plain));
    ASSERT_TRUE(back);
    // Whole arrays are compared here, so order counts, unlike in expect_same_index.
    EXPECT_EQ(back->vectors.keys, index.vectors.keys);
    EXPECT_EQ(back->vectors.codes, index.vectors.codes);
    EXPECT_EQ(back->vectors.signs, index.vectors.signs);
}

}  // namespace
}  // namespace dovar::search
