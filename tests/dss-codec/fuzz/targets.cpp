/*
 * Runs the codec's parsers and decoders on arbitrary bytes and aborts when a result breaks a rule.
 * An entry turns its input into a file, frames or segments, calls the library and checks sizes,
 * ranges and error positions; an error result is acceptable as long as it is consistent. The
 * second half builds seeds with the encoder from fixed random seeds, in the layout the matching
 * entry expects. The table at the end ties a name, an entry and its seeds together, so a change to
 * an entry's input layout must be made in its seed function too.
 */
#include "fuzz/targets.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "encoder.hpp"
#include "internal.hpp"

namespace dovar::dss::fuzz {

namespace {

// A broken invariant is a finding: crash so the fuzzer keeps the input.
void require(bool ok) {
    // A direct abort still works in builds that define NDEBUG, where an assert would disappear.
    if (!ok) std::abort();
}

// For size zero the pointer is not used, so an entry may be called with null and 0.
std::span<const std::uint8_t> view(const std::uint8_t* data, std::size_t size) {
    return size == 0 ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(data, size);
}

// Rounds the frame count up, so the input is used to its last byte: one byte more than a whole
// frame gives two frames, the second filled up with zeros.
template <class Frame>
std::vector<Frame> cut_frames(std::span<const std::uint8_t> bytes) {
    std::vector<Frame> frames((bytes.size() + sizeof(Frame) - 1) / sizeof(Frame));
    for (std::size_t i = 0; i < bytes.size(); ++i) frames[i / sizeof(Frame)][i % sizeof(Frame)] = bytes[i];
    return frames;
}

// What one run produced. `error` has meaning only when `failed` is set; `format` stays Unknown on
// failure, while `samples` keeps what was delivered before it.
struct StreamOutcome {
    std::vector<double> samples;
    DssFormat format = DssFormat::Unknown;
    bool failed = false;
    DssError error;
};

// Feeds the bytes in pieces whose sizes come from `sizes` (cycled); an
// empty `sizes` means one piece.
StreamOutcome run_stream(std::span<const std::uint8_t> file, std::span<const std::uint8_t> sizes) {
    StreamingDecoder d;
    StreamOutcome o;
    std::size_t at = 0;
    std::size_t k = 0;
    // Remembers that the last piece was empty. Without it a size list of only zeros would never
    // move `at` and the loop would not end.
    bool empty_before = false;
    while (at < file.size()) {
        // With sizes 5, 0, 0, 13 the pieces are 5, 0, 1 and 13 bytes: the second zero is raised to
        // one.
        std::size_t n = sizes.empty() ? file.size() : sizes[k++ % sizes.size()];
        // An empty piece is fed as such; the next one takes a byte at least.
        if (empty_before) n = std::max<std::size_t>(n, 1);
        empty_before = n == 0;
        // The last piece is cut to the bytes left, since subspan must not reach past the end of
        // the file.
        n = std::min(n, file.size() - at);
        auto out = d.feed(file.subspan(at, n));
        at += n;
        if (!out) {
            o.failed = true;
            o.error = out.error();
            return o;
        }
        o.samples.insert(o.samples.end(), out->begin(), out->end());
    }
    auto rest = d.finish();
    if (!rest) {
        o.failed = true;
        o.error = rest.error();
        return o;
    }
    o.samples.insert(o.samples.end(), rest->begin(), rest->end());
    // The format is taken after finish has succeeded, when the whole input has been seen.
    o.format = d.format();
    // A finished decoder must refuse further input, even an empty piece.
    require(!d.feed(file.first(0)));
    return o;
}

// Gaps sit inside the frame list in order, and with the frames no block
// holds more than a payload can start.
void require_gaps(std::span<const FrameGap> gaps, std::size_t frames, std::size_t blocks) {
    std::uint64_t silent = 0;
    std::size_t last = 0;
    for (const FrameGap& g : gaps) {
        // Two gaps may share a position, and one may stand after the last frame (`before` equal to
        // `frames`), but a gap of zero frames is not allowed.
        require(g.frames > 0 && g.before <= frames && g.before >= last);
        last = g.before;
        silent += g.frames;
    }
    // Played and silent frames share one limit, so a gap cannot claim more frames than its blocks
    // could have started.
    require(frames + silent <= MAX_BLOCK_FRAMES * blocks);
}

// Compares with ==, so 0.0 and -0.0 count as equal, while a NaN makes the vectors differ.
bool same_samples(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}

}  // namespace

// Demuxes the input as a DSS file and checks the gaps against the blocks it can contain.
int demux_dss_entry(const std::uint8_t* data, std::size_t size) {
    auto bytes = view(data, size);
    std::vector<FrameGap> gaps;
    auto frames = demux_dss(bytes, &gaps);
    if (frames && !bytes.empty()) {
        // The first byte gives the header length in 512-byte units. With a first byte of 2 and
        // 3000 bytes, the header takes 1024 and the remaining 1976 hold 3 whole blocks.
        const std::size_t header = std::size_t{bytes[0]} * 512;
        // A header longer than the input leaves zero blocks, and the gap check then accepts no
        // frames at all.
        const std::size_t blocks = bytes.size() > header ? (bytes.size() - header) / 512 : 0;
        require_gaps(gaps, frames->size(), blocks);
        // Byte 40 must come out of the demuxer as zero in each frame.
        for (const auto& f : *frames) require(f[40] == 0);
    }
    return 0;
}

// Checks the DS2 header search first, then the parser, whose block count depends on the length
// found.
int ds2_parse_entry(const std::uint8_t* data, std::size_t size) {
    auto bytes = view(data, size);
    Ds2HeaderSearch search = ds2_header_search(bytes);
    // The search and the plain length function must agree on the same bytes.
    require(search.length == ds2_header_len(bytes));
    require(search.length == 1536 || search.length == 4096 || search.length % 512 == 0);
    (void)ds2_mode_byte(bytes, search.length);
    if (search.final) {
        // A settled length stays the same whatever follows.
        Bytes longer(bytes.begin(), bytes.end());
        // Appends 1024 filler bytes. A streaming caller can act on a final length only if later
        // input cannot change it.
        longer.resize(longer.size() + 1024, 0x0F);
        require(ds2_header_len(longer) == search.length);
    }
    auto parsed = parse_ds2(bytes);
    if (parsed) {
        // Only the SP result has its gaps checked here; for other results the parse just has to
        // complete.
        if (const auto* sp = std::get_if<SpFrames>(&*parsed)) {
            const std::size_t blocks = bytes.size() > search.length ? (bytes.size() - search.length) / 512 : 0;
            require_gaps(sp->gaps, sp->frames.size(), blocks);
        }
    }
    return 0;
}

// Uses the same header and block arithmetic as demux_dss_entry, but sets no rule for the contents
// of the frames.
int grundig_frames_entry(const std::uint8_t* data, std::size_t size) {
    auto bytes = view(data, size);
    std::vector<FrameGap> gaps;
    auto frames = grundig_frames(bytes, &gaps);
    if (frames && !bytes.empty()) {
        const std::size_t header = std::size_t{bytes[0]} * 512;
        const std::size_t blocks = bytes.size() > header ? (bytes.size() - header) / 512 : 0;
        require_gaps(gaps, frames->size(), blocks);
    }
    return 0;
}

// One decoder runs through the frames, so state built up by early frames reaches later ones. The
// samples are dropped: only a crash or a sanitizer report counts here.
int dss_sp_decoder_entry(const std::uint8_t* data, std::size_t size) {
    DssSpDecoder decoder;
    for (const SpFrame& f : cut_frames<SpFrame>(view(data, size))) (void)decode_dss_sp_frame(decoder, f);
    return 0;
}

int ds2_sp_decoder_entry(const std::uint8_t* data, std::size_t size) {
    SpeechDecoder decoder{Ds2SpDecoder{}};
    auto frames = cut_frames<SpFrame>(view(data, size));
    auto out = decode_frames(decoder, frames);
    if (out) {
        // Success means that each frame, including a zero-filled last one, gave its full number of
        // samples.
        require(out->size() == frames.size() * SP_FRAME_SAMPLES);
        for (double v : *out) require(std::isfinite(v));
    } else {
        // The decoder is fresh, so the frame number in the error counts from zero and must lie
        // inside this batch.
        require(out.error().kind == DssErrorKind::InvalidFrame && out.error().number < frames.size());
    }
    return 0;
}

int grundig_decoder_entry(const std::uint8_t* data, std::size_t size) {
    SpeechDecoder decoder{GrundigSpDecoder{}};
    auto frames = cut_frames<GrundigFrame>(view(data, size));
    auto out = decode_frames(decoder, frames);
    if (out) {
        const std::size_t n = frames.size() * SP_FRAME_SAMPLES;
        // Four samples come out for three in, rounded up: one frame of 288 gives 288 + 290 / 3 =
        // 384.
        require(out->size() == n + (n + 2) / 3);
        // Output is whole numbers. The range is lopsided because grundig_round turns exactly
        // 32767.5 into 32768.
        for (double v : *out) require(v == std::floor(v) && v >= -32767 && v <= 32768);
    } else {
        require(out.error().kind == DssErrorKind::InvalidFrame && out.error().number < frames.size());
    }
    return 0;
}

int streaming_entry(const std::uint8_t* data, std::size_t size) {
    // The first byte says how many of the next bytes are piece sizes.
    auto bytes = view(data, size);
    if (bytes.empty()) return 0;
    // At most 15 sizes, and no more than the bytes that follow. An input of 3, 1, 200, 7 and then
    // a file gives the sizes 1, 200 and 7.
    const std::size_t count = std::min<std::size_t>(bytes[0] % 16, bytes.size() - 1);
    auto sizes = bytes.subspan(1, count);
    auto file = bytes.subspan(1 + count);

    // The undivided run is the reference for the split one.
    StreamOutcome whole = run_stream(file, {});
    StreamOutcome pieces = run_stream(file, sizes);
    // Any split gives the format, samples or error of one piece. A split
    // may deliver samples before a later error, so only the error is compared
    // then.
    require(whole.failed == pieces.failed);
    if (whole.failed) {
        require(whole.error == pieces.error);
    } else {
        require(whole.format == pieces.format);
        require(same_samples(whole.samples, pieces.samples));
    }
    return 0;
}

// Decodes the input as a complete file, without a password and then with one.
int decode_bytes_entry(const std::uint8_t* data, std::size_t size) {
    auto bytes = view(data, size);
    auto decoded = dss_decode_bytes(bytes, std::nullopt);
    if (decoded) {
        require(decoded->format != DssFormat::Unknown);
        require(decoded->sample_rate == sample_rate_of(decoded->format));
        for (double v : decoded->samples) require(std::isfinite(v));
        // End of the previous damaged span. Spans must be in order and inside the samples; they
        // may touch but not overlap.
        std::uint64_t end = 0;
        for (const DamagedSpan& span : decoded->damaged) {
            require(span.samples > 0 && span.first_sample >= end);
            end = span.first_sample + span.samples;
            require(end <= decoded->samples.size());
        }
    } else {
        // Each error reached here must have a readable text.
        require(!fmt_dss_error(decoded.error()).empty());
    }
    const Bytes password{'p', 'w'};
    auto with_password = dss_decode_bytes(bytes, std::span<const std::uint8_t>(password));
    // A password may change success into failure, or the reverse, only for input that carries the
    // encrypted magic.
    require(with_password.has_value() == decoded.has_value() || is_encrypted_magic(bytes));
    return 0;
}

int qp_decoder_entry(const std::uint8_t* data, std::size_t size) {
    // The bytes as one mode-6 segment of 56-byte frames, the first byte
    // giving the declared count.
    auto bytes = view(data, size);
    if (bytes.empty()) return 0;
    QpSegment seg;
    seg.bytes.assign(bytes.begin() + 1, bytes.end());
    seg.frames = bytes[0];
    const std::size_t units = qp_frames(seg).size();
    // The units are limited by the declared count and by the data, where a partial last frame may
    // count: 57 bytes after the count allow at most two.
    require(units <= seg.frames && units * QP_FRAME_BYTES < seg.bytes.size() + QP_FRAME_BYTES);
    SpeechDecoder decoder{Ds2QpDecoder{}};
    std::uint16_t noise = 0;
    auto out = decode_qp_segments(decoder, noise, std::span<const QpSegment>(&seg, 1));
    if (out) {
        require(out->size() == units * QP_FRAME_SAMPLES);
        for (double v : *out) require(std::isfinite(v));
    } else {
        require(out.error().kind == DssErrorKind::InvalidFrame && out.error().number < units);
    }
    return 0;
}

int format7_decoder_entry(const std::uint8_t* data, std::size_t size) {
    // The bytes as consecutive records, sized by their selectors (the last
    // may be short); a record whose first byte is 0xFF starts a new group.
    auto bytes = view(data, size);
    // Starts with one group, so back() is valid from the first record on.
    std::vector<Format7Group> groups(1);
    std::size_t records = 0;
    for (std::size_t at = 0; at < bytes.size();) {
        // The top bit of a record's second byte selects 56 bytes, otherwise 12. If that byte is
        // missing, 12 is assumed and the next line cuts the record to the single byte left.
        const std::size_t n = at + 1 < bytes.size() && (bytes[at + 1] & 0x80) != 0 ? 56 : 12;
        const std::size_t take = std::min(n, bytes.size() - at);
        // A group is opened only when the current one has records, so 0xFF at the very start
        // leaves no empty group behind. The 0xFF record itself belongs to the new group.
        if (bytes[at] == 0xFF && !groups.back().records.empty()) {
            groups.emplace_back();
            groups.back().reset = true;
        }
        groups.back().records.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                           bytes.begin() + static_cast<std::ptrdiff_t>(at + take));
        // `count` has to match the number of records in the group, while `records` runs across
        // groups to check the output.
        ++groups.back().count;
        ++records;
        at += take;
    }
    SpeechDecoder decoder{Ds2QpDecoder{}};
    std::uint16_t noise = 0;
    auto out = decode_format7_groups(decoder, noise, groups);
    if (out) {
        require(out->size() == records * QP_FRAME_SAMPLES);
        for (double v : *out) require(std::isfinite(v));
        // The history must have its fixed length again after decoding, however the groups were
        // cut.
        require(std::get<Ds2QpDecoder>(decoder.state).history.size() == QP_HISTORY);
    } else {
        require(out.error().kind == DssErrorKind::InvalidFrame && out.error().number < records);
    }
    return 0;
}

namespace {

// Shared by encrypted_entry and encrypted_files. With differing passwords the entry would still
// write a matching descriptor, but the seeds' blocks would no longer decrypt to their plain files.
const Bytes kFuzzPassword{'f', 'u', 'z', 'z'};

}  // namespace

int encrypted_entry(const std::uint8_t* data, std::size_t size) {
    // The input becomes an encrypted file whose header passes the check for
    // the fixed password: magic, a key mode picked by bit 0 of byte 4, and
    // the descriptor of the input's own mask. Byte 5 sets the piece size of
    // a second, split feed.
    auto bytes = view(data, size);
    Bytes file(bytes.begin(), bytes.end());
    // Shorter inputs stay as they are and exercise the incomplete-header case.
    if (file.size() >= ENCRYPTED_HEADER_BYTES) {
        file[0] = 0x03;
        file[1] = 'e';
        file[2] = 'n';
        file[3] = 'c';
        // An even byte 4 gives mode 1, an odd one mode 2. The mode is stored as two bytes, low
        // byte first.
        const unsigned mode = 1 + (file[4] & 1u);
        file[ENCRYPTED_KEY_MODE_AT] = static_cast<std::uint8_t>(mode);
        file[ENCRYPTED_KEY_MODE_AT + 1] = 0;
        std::array<std::uint8_t, 16> mask{};
        std::copy_n(file.begin() + ENCRYPTED_MASK_AT, 16, mask.begin());
        // The descriptor depends on password, mode and mask, so it is computed after the mode is
        // chosen and the mask copied.
        const std::uint16_t d = encoder::ds2_descriptor(kFuzzPassword, mode, mask);
        file[ENCRYPTED_DESCRIPTOR_AT] = static_cast<std::uint8_t>(d & 0xFF);
        file[ENCRYPTED_DESCRIPTOR_AT + 1] = static_cast<std::uint8_t>(d >> 8);
    }

    EncryptedDs2Input whole(kFuzzPassword);
    auto plain = feed_encrypted(whole, file);
    // Nothing may be released before the header is complete.
    if (plain && file.size() < ENCRYPTED_HEADER_BYTES) require(plain->empty());
    if (plain && file.size() >= ENCRYPTED_HEADER_BYTES) {
        // Only whole 512-byte blocks come out. With 1300 bytes after the header, 1024 are released
        // and 276 are held.
        require(plain->size() == ENCRYPTED_HEADER_BYTES + (file.size() - ENCRYPTED_HEADER_BYTES) / 512 * 512);
        require(whole.block_bytes_held() == (file.size() - ENCRYPTED_HEADER_BYTES) % 512);
        for (std::size_t at = ENCRYPTED_HEADER_BYTES; at + 512 <= plain->size(); at += 512) {
            // The first 6 and last 10 bytes of a block pass through unchanged; only the 496
            // between them may differ.
            require(std::equal(file.begin() + at, file.begin() + at + 6, plain->begin() + at));
            require(std::equal(file.begin() + at + 502, file.begin() + at + 512, plain->begin() + at + 502));
        }
        EncryptedDs2Input split(kFuzzPassword);
        // Adding one gives pieces of 1 to 256 bytes, so the loop below moves forward for any value
        // of byte 5.
        const std::size_t piece = file.size() > 5 ? std::size_t{file[5]} + 1 : 1;
        Bytes joined;
        for (std::size_t at = 0; at < file.size(); at += piece) {
            auto out = feed_encrypted(split, std::span<const std::uint8_t>(file).subspan(at, std::min(piece, file.size() - at)));
            // Input accepted as one piece must not fail when split, and the joined output must be
            // identical.
            require(out.has_value());
            joined.insert(joined.end(), out->begin(), out->end());
        }
        require(joined == *plain);
    }
    // The full decoder may reject the decrypted contents; the checks apply only when it accepts
    // them.
    auto decoded = dss_decode_bytes(file, std::span<const std::uint8_t>(kFuzzPassword));
    if (decoded) {
        require(decoded->sample_rate == sample_rate_of(decoded->format));
        for (double v : decoded->samples) require(std::isfinite(v));
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Seeds, all built by the encoder.

namespace {

// The generator is passed by reference, so successive calls continue one random sequence.
std::vector<SpFrame> packed(std::mt19937_64& rng, std::size_t n, unsigned max_gain = 31) {
    std::vector<SpFrame> out;
    for (const auto& p : encoder::random_frames(rng, n, max_gain)) out.push_back(encoder::pack_sp_frame(p));
    return out;
}

// A copy whose block `block` declares more frames than a payload holds.
Bytes with_damaged_block(Bytes file, std::size_t header, std::size_t block) {
    // Works on its own copy, so the intact file stays among the seeds. `header` must be that
    // file's header length: for header 1024 and block 1 the byte changed is 1538.
    file[header + block * 512 + 2] = 200;
    return file;
}

std::vector<Bytes> dss_files() {
    std::mt19937_64 rng(101);
    std::vector<Bytes> out;
    for (unsigned parity : {0u, 1u}) {
        encoder::DssWriter w(2 + parity, parity);
        auto frames = packed(rng, 40);
        for (std::size_t i = 0; i < 40; ++i) {
            w.add_frame(frames[i]);
            // Ending a block early and adding an empty one later keeps the frames from filling the
            // blocks evenly.
            if (i == 2) w.end_block(30);
            if (i == 20) w.empty_block();
        }
        out.push_back(w.build().file);
    }
    out.push_back(with_damaged_block(out.front(), 1024, 1));
    return out;
}

std::vector<Bytes> ds2_files() {
    std::mt19937_64 rng(102);
    std::vector<Bytes> out;
    auto params = encoder::random_frames(rng, 40, 15);
    out.push_back(encoder::ds2_sp_file(params).file);
    out.push_back(with_damaged_block(out.front(), 1536, 1));
    encoder::Ds2Options one;
    one.byte0 = 1;
    one.first_parity = 1;
    out.push_back(encoder::ds2_sp_file(params, one).file);
    // Both lengths are multiples of 512, as ds2_parse_entry demands of a header that is neither
    // 1536 nor 4096 bytes.
    for (std::size_t header : {1024u, 3584u}) {
        encoder::Ds2Options seven;
        seven.byte0 = 7;
        seven.header_len = header;
        out.push_back(encoder::ds2_sp_file(params, seven).file);
    }
    // Only the mode option changes; the frames still come from the SP parameters.
    for (std::uint8_t mode : {6, 7}) {
        encoder::Ds2Options qp;
        qp.mode = mode;
        out.push_back(encoder::ds2_sp_file(params, qp).file);
    }
    return out;
}

std::vector<Bytes> qp_files() {
    std::mt19937_64 rng(105);
    std::vector<Bytes> out;
    encoder::QpWriter six(6, 40);
    encoder::QpWriter seven(7, 12, 7, 2048);
    encoder::QpWriter seven_plain(7, 0);
    // The three writers draw from one generator in turn, so reordering these calls changes the
    // contents of all three files.
    for (int i = 0; i < 40; ++i) {
        six.add(encoder::pack_qp_frame(encoder::random_qp_params(rng, 43)));
        seven.add(encoder::pack_format7_record(encoder::random_format7_record(rng, i % 3 == 0, 43)));
        seven_plain.add(encoder::pack_format7_record(encoder::random_format7_record(rng, i % 2 == 0, 63)));
        if (i == 25) {
            six.gap(100);
            seven.gap(20);
            seven_plain.gap(0);
        }
    }
    out.push_back(six.build().file);
    out.push_back(seven.build().file);
    out.push_back(seven_plain.build().file);
    return out;
}

std::vector<Bytes> encrypted_files() {
    std::mt19937_64 rng(106);
    std::vector<Bytes> plains{encoder::ds2_sp_file(encoder::random_frames(rng, 30, 15)).file};
    for (auto& f : qp_files()) {
        // Keeps the files that begin with 3, the byte that also starts the encrypted magic.
        if (f[0] == 3) plains.push_back(f);
    }
    std::vector<Bytes> out;
    unsigned mode = 1;
    for (const auto& p : plains) {
        std::array<std::uint8_t, 16> mask{};
        for (auto& m : mask) m = static_cast<std::uint8_t>(rng());
        Bytes e = encoder::encrypt_ds2(p, kFuzzPassword, mode, mask).file;
        // Set after encryption so that the entry derives the same mode again: 0 gives mode 1, 1
        // gives mode 2.
        e[4] = static_cast<std::uint8_t>(mode == 1 ? 0 : 1);  // the harness's key-mode bit
        // Makes the entry's split feed use pieces of 201 bytes.
        e[5] = 200;
        out.push_back(std::move(e));
        // Switches between modes 1 and 2 from file to file.
        mode = 3 - mode;
    }
    return out;
}

std::vector<Bytes> grundig_files() {
    std::mt19937_64 rng(103);
    std::vector<GrundigFrame> frames;
    for (const auto& p : encoder::random_frames(rng, 40, 15)) frames.push_back(encoder::pack_grundig_frame(p));
    std::vector<Bytes> out;
    encoder::GrundigWriter w(3);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        w.add_frame(frames[i]);
        if (i == 10) w.next_block(3900);
    }
    out.push_back(w.build().file);
    out.push_back(with_damaged_block(out.front(), 3072, 1));
    return out;
}

// Joins packed frames without any separator, as cut_frames expects. Both layouts start from the
// same random seed and so carry the same parameters.
std::vector<Bytes> frame_sequences(bool grundig) {
    std::mt19937_64 rng(104);
    std::vector<Bytes> out;
    for (unsigned max_gain : {15u, 31u}) {
        Bytes seq;
        for (const auto& p : encoder::random_frames(rng, 30, max_gain)) {
            if (grundig) {
                auto f = encoder::pack_grundig_frame(p);
                seq.insert(seq.end(), f.begin(), f.end());
            } else {
                auto f = encoder::pack_sp_frame(p);
                seq.insert(seq.end(), f.begin(), f.end());
            }
        }
        out.push_back(seq);
    }
    return out;
}

std::vector<Bytes> demux_dss_seeds() { return dss_files(); }
std::vector<Bytes> ds2_parse_seeds() {
    std::vector<Bytes> out = ds2_files();
    for (auto& f : qp_files()) out.push_back(std::move(f));
    return out;
}
std::vector<Bytes> grundig_frames_seeds() { return grundig_files(); }
std::vector<Bytes> dss_sp_decoder_seeds() { return frame_sequences(false); }
std::vector<Bytes> ds2_sp_decoder_seeds() { return frame_sequences(false); }
std::vector<Bytes> grundig_decoder_seeds() { return frame_sequences(true); }

std::vector<Bytes> all_files() {
    std::vector<Bytes> out = dss_files();
    for (auto& f : ds2_files()) out.push_back(std::move(f));
    for (auto& f : grundig_files()) out.push_back(std::move(f));
    for (auto& f : qp_files()) out.push_back(std::move(f));
    return out;
}

std::vector<Bytes> streaming_seeds() {
    std::vector<Bytes> out;
    // The first byte is the count of sizes that follow: none, then three, then five with two zeros
    // in a row to reach the empty-piece path.
    const Bytes splits[] = {{0}, {3, 1, 200, 7}, {5, 0, 0, 13, 255, 64}};
    std::size_t k = 0;
    for (const auto& file : all_files()) {
        // The prefixes rotate over the files, so the order in all_files decides which file gets
        // which split.
        Bytes seed = splits[k++ % 3];
        seed.insert(seed.end(), file.begin(), file.end());
        out.push_back(std::move(seed));
    }
    return out;
}

std::vector<Bytes> decode_bytes_seeds() { return all_files(); }

std::vector<Bytes> qp_decoder_seeds() {
    std::mt19937_64 rng(107);
    std::vector<Bytes> out;
    for (unsigned max_gain : {43u, 63u}) {
        // One byte of value 40, not 40 bytes: the declared frame count that qp_decoder_entry reads
        // first, equal to the frames added below.
        Bytes seq{40};
        for (int i = 0; i < 40; ++i) {
            auto f = encoder::pack_qp_frame(encoder::random_qp_params(rng, max_gain));
            seq.insert(seq.end(), f.begin(), f.end());
        }
        out.push_back(seq);
    }
    return out;
}

std::vector<Bytes> format7_decoder_seeds() {
    std::mt19937_64 rng(108);
    std::vector<Bytes> out;
    for (unsigned max_gain : {43u, 63u}) {
        Bytes seq;
        // No count byte is needed here, because the entry finds each record's length from the
        // record itself.
        for (int i = 0; i < 60; ++i) {
            auto r = encoder::pack_format7_record(encoder::random_format7_record(rng, i % 3 == 0, max_gain));
            seq.insert(seq.end(), r.begin(), r.end());
        }
        out.push_back(seq);
    }
    return out;
}

std::vector<Bytes> encrypted_seeds() { return encrypted_files(); }

// The name is also the seed folder and the test name, so it must be unique and made of letters,
// digits and underscores, as GoogleTest requires.
constexpr Target kTargets[] = {
    {"demux_dss", demux_dss_entry, demux_dss_seeds},
    {"ds2_parse", ds2_parse_entry, ds2_parse_seeds},
    {"grundig_frames", grundig_frames_entry, grundig_frames_seeds},
    {"dss_sp_decoder", dss_sp_decoder_entry, dss_sp_decoder_seeds},
    {"ds2_sp_decoder", ds2_sp_decoder_entry, ds2_sp_decoder_seeds},
    {"grundig_decoder", grundig_decoder_entry, grundig_decoder_seeds},
    {"streaming", streaming_entry, streaming_seeds},
    {"decode_bytes", decode_bytes_entry, decode_bytes_seeds},
    {"qp_decoder", qp_decoder_entry, qp_decoder_seeds},
    {"format7_decoder", format7_decoder_entry, format7_decoder_seeds},
    {"encrypted", encrypted_entry, encrypted_seeds},
};

}  // namespace

// The span points to a static table and stays valid for the whole run.
std::span<const Target> targets() { return kTargets; }

}  // namespace dovar::dss::fuzz
