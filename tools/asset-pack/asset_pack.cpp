// dovar-asset-pack: turns the front-end build's output folder into the C++
// source of the program's asset table. Each file becomes a brotli stream
// (quality 11, 22-bit window), every script module gets its policy hash, and
// the pages get their (empty) inline lists. Anything but html, js, css and png
// fails the pack: the scheme has no content type for it.
//
//   dovar-asset-pack <dist folder> <output .cpp>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Packed {
    std::string key;  // "/assets/index-x.js"
    std::vector<std::uint8_t> stored;
    std::size_t served_size = 0;
};

int fail(const std::string& message) {
    std::fprintf(stderr, "dovar-asset-pack: %s\n", message.c_str());
    return 1;
}

bool read_file(const fs::path& path, std::vector<std::uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool known_type(std::string_view ext) { return ext == ".html" || ext == ".js" || ext == ".css" || ext == ".png"; }

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& in) {
    std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
    if (size == 0) size = in.size() + 1024;  // zero means "too large to bound"; never for our files
    std::vector<std::uint8_t> out(size);
    if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, in.size(), in.data(), &size, out.data())) return {};
    out.resize(size);
    return out;
}

std::string script_hash(const std::vector<std::uint8_t>& served) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(served.data(), served.size(), digest);
    unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// A page must not carry inline script: the policy would refuse it anyway, and
// its list of inline hashes is written empty.
bool has_inline_script(const std::vector<std::uint8_t>& page) {
    std::string text(page.begin(), page.end());
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    for (std::size_t at = text.find("<script"); at != std::string::npos; at = text.find("<script", at + 1)) {
        const std::size_t end = text.find('>', at);
        if (end == std::string::npos) return true;
        if (text.substr(at, end - at).find(" src=") == std::string::npos) return true;
    }
    return false;
}

std::string cpp_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

void write_bytes(std::string& out, const std::vector<std::uint8_t>& bytes) {
    std::size_t column = 0;
    for (std::uint8_t b : bytes) {
        out += std::to_string(b);
        out += ',';
        if (++column == 32) {
            out += '\n';
            column = 0;
        }
    }
    if (bytes.empty()) out += '0';  // a zero-length array is not C++
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return fail("usage: dovar-asset-pack <dist folder> <output .cpp>");
    const fs::path dist = argv[1];
    const fs::path output = argv[2];
    std::error_code ec;
    if (!fs::is_directory(dist, ec)) return fail("not a folder: " + dist.string());

    std::vector<Packed> entries;
    std::vector<std::string> hashes;
    std::vector<std::string> pages;
    for (fs::recursive_directory_iterator it(dist, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory()) continue;
        if (!it->is_regular_file()) return fail("not a regular file: " + it->path().string());
        const std::string ext = it->path().extension().string();
        if (!known_type(ext)) return fail("no content type for " + it->path().string());
        std::vector<std::uint8_t> served;
        if (!read_file(it->path(), served)) return fail("cannot read " + it->path().string());
        Packed p;
        p.key = "/" + it->path().lexically_relative(dist).generic_string();
        p.served_size = served.size();
        p.stored = compress(served);
        if (p.stored.empty()) return fail("brotli failed on " + p.key);
        if (ext == ".js") hashes.push_back(script_hash(served));
        if (ext == ".html") {
            if (has_inline_script(served)) return fail("inline script in " + p.key);
            pages.push_back(p.key);
        }
        entries.push_back(std::move(p));
    }
    if (ec) return fail("cannot list " + dist.string() + ": " + ec.message());
    std::sort(entries.begin(), entries.end(), [](const Packed& a, const Packed& b) { return a.key < b.key; });
    std::sort(hashes.begin(), hashes.end());
    std::sort(pages.begin(), pages.end());

    std::string out;
    out += "// Generated by dovar-asset-pack from the front-end build. Do not edit.\n";
    out += "#include \"dovar/shell/frontend_assets.hpp\"\n\n#include <array>\n#include <cstdint>\n\n";
    out += "namespace dovar::shell {\nnamespace {\n\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out += "// " + entries[i].key + "\n";
        out += "constexpr std::uint8_t kStored" + std::to_string(i) + "[] = {\n";
        write_bytes(out, entries[i].stored);
        out += "\n};\n";
    }
    out += "\nconstexpr platform::FrontendAsset kEntries[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out += "    {" + cpp_string(entries[i].key) + ", {kStored" + std::to_string(i) + ", " +
               std::to_string(entries[i].stored.size()) + "}, " + std::to_string(entries[i].served_size) + "},\n";
    }
    if (entries.empty()) out += "    {},\n";
    out += "};\n\nconstexpr std::string_view kScriptHashes[] = {\n";
    for (const std::string& h : hashes) out += "    " + cpp_string(h) + ",\n";
    if (hashes.empty()) out += "    \"\",\n";
    out += "};\n\nconstexpr platform::FrontendPageHashes kPageHashes[] = {\n";
    for (const std::string& page : pages) out += "    {" + cpp_string(page) + ", {}},\n";
    if (pages.empty()) out += "    {},\n";
    out += "};\n\n}  // namespace\n\n";
    out += "const platform::FrontendAssets& generated_frontend_assets() {\n";
    out += "    static const platform::FrontendAssets assets{\n";
    out += "        std::span(kEntries, " + std::to_string(entries.size()) + "),\n";
    out += "        std::span(kScriptHashes, " + std::to_string(hashes.size()) + "),\n";
    out += "        std::span(kPageHashes, " + std::to_string(pages.size()) + "),\n";
    out += "    };\n    return assets;\n}\n\n}  // namespace dovar::shell\n";

    // Written beside, then renamed, so that a failed pack never leaves half a table.
    const fs::path temporary = output.string() + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        if (!file) return fail("cannot write " + temporary.string());
        file.write(out.data(), static_cast<std::streamsize>(out.size()));
        if (!file) return fail("cannot write " + temporary.string());
    }
    fs::rename(temporary, output, ec);
    if (ec) return fail("cannot replace " + output.string() + ": " + ec.message());
    return 0;
}
