// Drives the keychain layer against the session's real Secret Service for
// keyring_test.sh: "get NAME" prints the secret as base64, or the error code.

#include <cstdio>
#include <string>
#include <string_view>

#include "dovar/common/base64.hpp"
#include "dovar/storage/keychain.hpp"

int main(int argc, char** argv) {
    using namespace dovar;
    if (argc != 3 || std::string_view(argv[1]) != "get") {
        std::fprintf(stderr, "usage: keyring_probe get ITEM\n");
        return 64;
    }
    const auto item = storage::keychain_item_from_name(argv[2]);
    if (!item) {
        std::fprintf(stderr, "unknown item %s\n", argv[2]);
        return 64;
    }
    auto key = storage::keychain_secret_32(*item);
    if (!key) {
        std::printf("%.*s\n", static_cast<int>(key.error().code.size()), key.error().code.data());
        return 2;
    }
    // Asked again: must come from the cache and be the same.
    auto again = storage::keychain_secret_32(*item);
    if (!again || !(*again == *key)) {
        std::printf("second read differs\n");
        return 3;
    }
    const auto text = base64_encode(Base64::Standard, key->bytes());
    std::printf("%s\n", text.c_str());
    return 0;
}
