#pragma once
// A private data folder with "profil", an in-memory secret store, an empty
// template cache, and recorders of the sync journal and of web-view events.
// Each record notes whether the template writer lock was free at that moment.

#include <optional>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/bytes.hpp"
#include "dovar/llm/templates.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/secret_store.hpp"
#include "dovar/storage/keychain.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/storage/sync_hook.hpp"
#include "store_labels.h"
#include "../support/call_log.h"
#include "../support/temp_data_folder.h"

namespace dovar::llm_test {

// Asks another thread for the writer lock: a lock still held by the caller
// would keep it waiting. The helper threads are kept until `finish`.
class TemplateLockProbe {
public:
    bool operator()() {
        auto taken = std::async(std::launch::async, [] { llm::TemplateWriteLock lock; });
        const bool free = taken.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(taken));
        return free;
    }
    void finish() {
        std::vector<std::future<void>> pending;
        {
            std::lock_guard lock(mutex_);
            pending.swap(pending_);
        }
        for (auto& p : pending) p.wait();
    }

private:
    std::mutex mutex_;
    std::vector<std::future<void>> pending_;
};

class TemplateCallLog : public test_support::CallLog<TemplateLockProbe> {
public:
    void finish() { probe().finish(); }
};

class TemplateStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_.emplace("dovar-templates");
        ASSERT_FALSE(folder_->root().empty());
        root_ = folder_->root();
        std::filesystem::create_directories(root_ / "profil");
        llm::clear_templates_cache();
        storage::set_sync_change_hook([this](storage::ObjectKind kind, std::optional<std::string_view> id) {
            log_.add("sync:" + std::string(storage::object_kind_name(kind)) + ":" + std::string(id.value_or("*")));
        });
        platform::install_app_handle(std::make_shared<test_support::RecordingAppHandle>(log_));
    }

    void TearDown() override {
        platform::install_app_handle(nullptr);
        storage::set_sync_change_hook(nullptr);
        log_.finish();
        llm::clear_templates_cache();
        folder_.reset();
    }

    const std::filesystem::path& root() const { return root_; }
    TemplateCallLog& log() { return log_; }

    // The store file holding this plaintext; the cache is emptied.
    static void write_plain(std::string_view json) {
        ASSERT_TRUE(storage::write_sealed_file(llm::templates_path(), as_bytes(json), storage::labels::kTemplates));
        llm::clear_templates_cache();
    }
    static std::string read_plain() {
        auto plain = storage::read_sealed_file(llm::templates_path(), storage::labels::kTemplates);
        EXPECT_TRUE(plain.has_value());
        return plain ? std::string(as_text(*plain)) : std::string();
    }
    static std::string raw_file() {
        std::ifstream in(llm::templates_path(), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    // The list as the file holds it, read past the cache.
    static std::vector<llm::Template> stored() {
        auto list = llm::read_templates_json(read_plain());
        EXPECT_TRUE(list.has_value());
        return list.value_or(std::vector<llm::Template>{});
    }
    static llm::Template own(std::string id, std::uint32_t order, std::string name = "Eigene") {
        llm::Template t;
        t.id = std::move(id);
        t.name = std::move(name);
        t.instruction = "Mach etwas.";
        t.order = order;
        return t;
    }

private:
    std::optional<test_support::TempDataFolder> folder_;
    std::filesystem::path root_;
    TemplateCallLog log_;
};

}  // namespace dovar::llm_test
