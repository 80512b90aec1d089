/*
 * Builds a signed JSON bundle of the diagnostic log, wraps it with its signature in a second JSON
 * object, encrypts that for an age recipient and writes the ciphertext to the export target.
 * Reading, signing and encrypting all finish before the target is opened, so a failure in any of
 * them returns without touching the destination. Each large plaintext string is dropped once the
 * next form of the data exists.
 */
#include "dovar/storage/diagnostics_export.hpp"

#include "age.h"
#include "dovar/common/base64.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/platform/export_target.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/storage/signing_key.hpp"

#ifndef DOVAR_DIAG_AGE_RECIPIENT
#error "DOVAR_DIAG_AGE_RECIPIENT must name the support's age recipient"
#endif

namespace dovar::storage {
namespace {

std::string bundle_json(const DiagnosticLog& log, std::string_view installation, std::uint64_t created_ms,
                        const InstallationSigningKey::PublicKey& public_key) {
    std::string out;
    // An estimate, not a limit: 1000 records reserve 96,256 bytes up front, and long event texts
    // can still make the string grow.
    out.reserve(256 + log.size() * 96);
    json::Writer<std::string> w(out);
    w.begin_object();
    w.key("format");
    w.string(kDiagnosticsBundleFormat);
    w.key("installation");
    w.string(installation);
    w.key("appVersion");
    w.string(kProgramVersion);
    w.key("createdMs");
    w.u64(created_ms);
    w.key("publicKey");
    w.string(base64_encode(Base64::Standard, public_key));
    w.key("chain");
    write_chain_status(w, log.chain());
    w.key("lines");
    w.begin_array();
    for (std::size_t i = 0; i < log.size(); ++i) write_diagnostic_record(w, log[i]);
    w.end_array();
    w.end_object();
    return out;
}

}  // namespace

std::string_view builtin_diagnostics_recipient() noexcept { return DOVAR_DIAG_AGE_RECIPIENT; }

Status export_diagnostics(const std::filesystem::path& path, const Clock& clock) {
    return export_diagnostics_to(path, builtin_diagnostics_recipient(), clock);
}

Status export_diagnostics_to(const std::filesystem::path& path, std::string_view recipient, const Clock& clock) {
    // Only the envelope outlives the block below; the log, the key and the base64 text are gone
    // before encryption starts.
    std::string envelope;
    {
        auto log = read_diagnostic_log();
        if (!log) return std::unexpected(std::move(log.error()));
        auto key = load_installation_signing_key();
        if (!key) return std::unexpected(std::move(key.error()));
        const std::string installation = get_current_settings().installationId;
        std::string bundle = bundle_json(*log, installation, clock.now_ms(), key->public_key());
        *log = DiagnosticLog{};
        // The signature covers the raw JSON bytes, before base64. A check has to decode "bundle"
        // and use exactly those bytes, since writing the JSON anew could change them.
        const auto signature = key->sign(as_bytes(bundle));
        if (!signature) return std::unexpected(signature.error());

        std::string bundle_text = base64_encode(Base64::Standard, as_bytes(bundle));
        // Swapping with a temporary gives up the buffer, which clear() would normally keep.
        std::string{}.swap(bundle);
        envelope.reserve(bundle_text.size() + 128);
        json::Writer<std::string> w(envelope);
        w.begin_object();
        w.key("bundle");
        w.string(bundle_text);
        w.key("signature");
        w.string(base64_encode(Base64::Standard, *signature));
        w.end_object();
    }

    const auto to = age::parse_x25519_recipient(recipient);
    if (!to) return fail(ErrorCode::E_DIAG_01);
    auto file = age::encrypt_x25519(as_bytes(envelope), *to);
    if (!file) return fail(ErrorCode::E_DIAG_01);
    std::string{}.swap(envelope);

    auto target = platform::open_export_target(path);
    if (!target) return std::unexpected(std::move(target.error()));
    if (auto written = target->write_all(file->data(), file->size()); !written) return written;
    // A failed close fails the export too, and the event below is then not logged.
    if (auto closed = target->close(); !closed) return closed;

    (void)log_diagnostic_event(ExportEvent{"diagnostics"}, clock);
    return {};
}

}  // namespace dovar::storage
