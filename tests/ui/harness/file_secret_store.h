#pragma once
// The harness's secret store behind --secret-file: the items in one file the
// test names, so that a restarted harness reads what a killed one wrote.
// Tests only: dovar-voice keeps the Secret Service and has no such backend.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "dovar/common/error.hpp"
#include "dovar/platform/secret_store.hpp"

namespace dovar::harness {

class FileSecretStore final : public platform::SecretStore {
public:
    // Reads the items of `path` (none when it does not exist). E-APP-03 when
    // it holds anything but the store's own JSON, E-APP-02 when it cannot be read.
    static Result<std::shared_ptr<FileSecretStore>> open(std::filesystem::path path);

    platform::SecretResult<std::optional<SecureString>> find(std::string_view service,
                                                             std::string_view account) override;
    // Every change rewrites the whole file (0600, durably) before it answers.
    platform::SecretResult<void> store(std::string_view service, std::string_view account, std::string_view label,
                                       const SecureString& secret) override;
    platform::SecretResult<bool> erase(std::string_view service, std::string_view account) override;

private:
    struct Item {
        std::string label;
        SecureString secret;
    };
    using Key = std::pair<std::string, std::string>;  // service, account

    explicit FileSecretStore(std::filesystem::path path) : path_(std::move(path)) {}
    Status write_locked() const;

    std::filesystem::path path_;
    std::mutex mutex_;
    std::map<Key, Item> items_;
};

}  // namespace dovar::harness
