// The Secret Service store over libsecret's password interface.

#include <libsecret/secret.h>

#include <cstring>
#include <string>

#include "dovar/common/utf8.hpp"
#include "dovar/platform/secret_store.hpp"

namespace dovar::platform {
namespace {

// Items are matched by "service" and "account" alone, so one stored by hand
// (secret-tool store ...) is the same item as one we stored.
const SecretSchema* schema() {
    // The schema is built once, on the first call, and the pointer stays valid for the whole run
    // because the object is static.
    static const SecretSchema s = [] {
        SecretSchema x;
        // A null name ends the attribute list, so the slots after "account" must be zero, and the
        // reserved fields are cleared with them.
        std::memset(&x, 0, sizeof x);
        x.name = "org.kelpwerk.dovar-voice.Secret";
        // Without this flag libsecret would also compare the schema name, and an item stored by
        // hand would not be found.
        x.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        x.attributes[0].name = "service";
        x.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        x.attributes[1].name = "account";
        x.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return x;
    }();
    return &s;
}

// Needs a non-null error. Cancelled is tested first because it lies in the G_IO_ERROR domain,
// which is later mapped as a whole to Unavailable.
SecretStoreError classify(const GError* error) {
    if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED) return SecretStoreError::Cancelled;
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) return SecretStoreError::Locked;
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT)
        return SecretStoreError::Unavailable;
    if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) return SecretStoreError::Unavailable;
    return SecretStoreError::Failed;
}

// Owns the GError a libsecret call may set, so each return path frees it. It starts at null
// because GLib expects that of the location it is given.
struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error != nullptr) g_error_free(error);
    }
};

// Keeps no state of its own. The calls are synchronous and block the calling thread, also while
// the service shows an unlock prompt.
class LibsecretStore final : public SecretStore {
public:
    // There are three outcomes: the secret, an empty optional when no item exists, or an error
    // when an item may exist but could not be read.
    SecretResult<std::optional<SecureString>> find(std::string_view service, std::string_view account) override {
        // A string_view need not end in a zero byte, and the C call needs strings that do.
        const std::string s(service), a(account);
        ErrorHolder err;
        gchar* text = secret_password_lookup_nonpageable_sync(schema(), nullptr, &err.error, "service", s.c_str(),
                                                              "account", a.c_str(), nullptr);
        if (err.error != nullptr) {
            if (text != nullptr) secret_password_free(text);
            return std::unexpected(classify(err.error));
        }
        if (text != nullptr) {
            // The view points into text, so it must not be used after the free below.
            const std::string_view view(text, std::strlen(text));
            // The verdict is kept aside so that a single free serves both the good and the bad
            // text.
            std::optional<SecretStoreError> bad;
            SecureString out;
            if (utf8_valid(view)) out.assign(view);
            else bad = SecretStoreError::NotUtf8;
            secret_password_free(text);  // wipes the non-pageable copy
            if (bad) return std::unexpected(*bad);
            // An item whose secret is empty text comes out as an optional holding an empty string,
            // which is not the same as a missing item.
            return std::optional<SecureString>(std::move(out));
        }
        // No text does not mean no item: a locked item whose unlock prompt
        // was dismissed, or a secret that is not text, also gives none. Only
        // a search that finds nothing means the item is missing; creating it
        // anyway would replace a stored key.
        return classify_missing(s, a);
    }

    // A second store with the same service and account replaces the first item, as the label is no
    // part of the match.
    SecretResult<void> store(std::string_view service, std::string_view account, std::string_view label,
                             const SecureString& secret) override {
        const std::string s(service), a(account), l(label);
        ErrorHolder err;
        const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, l.c_str(), secret.c_str(),
                                                       nullptr, &err.error, "service", s.c_str(), "account",
                                                       a.c_str(), nullptr);
        if (err.error != nullptr) return std::unexpected(classify(err.error));
        // A false result without an error is reported as Cancelled, so the caller never takes it
        // for a stored secret.
        if (!ok) return std::unexpected(SecretStoreError::Cancelled);
        return {};
    }

    SecretResult<bool> erase(std::string_view service, std::string_view account) override {
        const std::string s(service), a(account);
        ErrorHolder err;
        const gboolean removed =
            secret_password_clear_sync(schema(), nullptr, &err.error, "service", s.c_str(), "account", a.c_str(), nullptr);
        // The call also gives FALSE when it fails, so without this test a failure would read as
        // "there was nothing to erase".
        if (err.error != nullptr) return std::unexpected(classify(err.error));
        return removed != FALSE;
    }

private:
    // Searches without the unlock flag, so the user does not get a second prompt right after
    // dismissing the first.
    static SecretResult<std::optional<SecureString>> classify_missing(const std::string& s, const std::string& a) {
        ErrorHolder err;
        GList* items = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &err.error, "service",
                                                   s.c_str(), "account", a.c_str(), nullptr);
        if (err.error != nullptr) {
            g_list_free_full(items, g_object_unref);
            return std::unexpected(classify(err.error));
        }
        // The only path that reports a missing item as a success.
        if (items == nullptr) return std::optional<SecureString>{};
        bool locked = false;
        // One locked item among several is enough for Locked. If none is locked, the lookup gave
        // no text for another reason, reported as NotUtf8.
        for (GList* l = items; l != nullptr; l = l->next)
            if (SECRET_IS_ITEM(l->data) && secret_item_get_locked(SECRET_ITEM(l->data))) locked = true;
        // The list owns a reference to each item, so the lock states are read before it is
        // released.
        g_list_free_full(items, g_object_unref);
        return std::unexpected(locked ? SecretStoreError::Locked : SecretStoreError::NotUtf8);
    }
};

}  // namespace

std::shared_ptr<SecretStore> make_libsecret_store() { return std::make_shared<LibsecretStore>(); }

}  // namespace dovar::platform
