// Three devices, each a sync-probe process with its own data folder,
// against one test sync server: seeded concurrent edits (among them
// password changes of a shared locked folder and recordings queued or
// processed again), dropped connections, a requested rotation with its snapshot and compaction, a
// device that joins late from the snapshot and forged entries; afterwards
// every device holds the same content. DOVAR_SYNC_SEED and
// DOVAR_SYNC_EDITS run another seed by hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../support/sync_server/sync_server.h"
#include "../support/temp_data_folder.h"
#include "dovar/common/json_writer.hpp"
#include "dovar/sync/fields.hpp"
#include "probe/probe_process.h"

namespace dovar::sync_test {
namespace {

using json::Value;

std::string text_of(const Value& v) { return ProbeProcess::text_of(v); }

std::string json_text(std::string_view s) { return text_of(Value(std::string(s))); }

struct Device : ProbeDevice {
    std::string name;
    bool active = false;
};

// One token written to one field.
struct Edit {
    std::string device;
    std::string key;   // "kind:id"
    std::string path;  // field path
    std::string token;
    std::optional<std::string> clock;  // under which it was pushed
};

// Many short seeds rather than a few long ones: each stays well within a
// test's time on a busy machine.
constexpr std::uint32_t kSeeds[] = {11, 23, 37, 41, 53, 67, 79, 97, 103, 113, 127, 131};
// Ids as the stores make them.
constexpr std::string_view kLabelPrefix = "0193c1f2-7b1a-7cc0-9f00-1abe1000000";
constexpr std::string_view kTemplatePrefix = "0193c1f2-7b1a-7cc0-9f00-7e3a1a00000";
constexpr std::size_t kEditsPerSeed = 80;
constexpr std::string_view kLockedFolder = "0193c1f2-7b1a-7cc0-9f00-aa11bb22cc33";

class convergence : public ::testing::TestWithParam<std::uint32_t> {
protected:
    void SetUp() override {
        seed_ = GetParam();
        edits_ = kEditsPerSeed;
        if (const char* s = std::getenv("DOVAR_SYNC_SEED")) seed_ = static_cast<std::uint32_t>(std::strtoul(s, nullptr, 10));
        if (const char* e = std::getenv("DOVAR_SYNC_EDITS")) edits_ = std::strtoul(e, nullptr, 10);
        rng_.seed(seed_);
    }

    // A, B and C, their processes started together.
    void start_devices() {
        const std::vector<std::string> names{"A", "B", "C"};
        std::vector<ProbeDevice> started = start_probe_devices(server_, folder_.root(), names);
        for (std::size_t i = 0; i < names.size(); ++i) set_up(names[i], std::move(started[i]));
    }

    Device& start(const std::string& name) { return set_up(name, start_probe_device(server_, folder_.root(), name)); }

    Device& set_up(const std::string& name, ProbeDevice started) {
        Device& d = devices_[name];
        d.name = name;
        static_cast<ProbeDevice&>(d) = std::move(started);
        // The worker waits long: rounds run when the test asks (the sync lock
        // would serialise them with the worker's anyway).
        d.probe->ok(R"({"cmd":"timing","debounce":3600000,"interval":3600000,"idlePoll":3600000,)"
                    R"("backoffFirst":100,"backoffCap":500})");
        std::uniform_int_distribution<int> offset(-5000, 5000);
        d.probe->ok(R"({"cmd":"clock_offset","offsetMs":)" + std::to_string(offset(rng_)) + "}");
        d.probe->ok(R"({"cmd":"sync_prefs","recordings":true,"library":true,"audio":true,"knowledge":true})");
        return d;
    }

    // `joiner` becomes a member with the current key, wrapped by `by`.
    void join(Device& joiner, Device& by) {
        join_probe_device(server_, joiner, by, joiner.name);
        joiner.active = true;
    }

    std::string token() { return "t" + std::to_string(seed_) + "-" + std::to_string(++tokens_); }

    static std::string lock_args(std::string_view password) {
        return R"({"id":")" + std::string(kLockedFolder) + R"(","password":)" + json_text(password) + "}";
    }
    static std::string share_args(std::string_view password) {
        return R"({"folderId":")" + std::string(kLockedFolder) + R"(","password":)" + json_text(password) +
               R"(,"share":true})";
    }

    // The locked folder made on `d` and shared there.
    void make_locked_folder(Device& d) {
        d.probe->ok(R"({"cmd":"folder","value":{"id":")" + std::string(kLockedFolder) + R"(","name":"Geheim"}})");
        passwords_.push_back("Kennwort-" + std::to_string(seed_));
        d.probe->ok(invoke_line("folder_lock_set", lock_args(passwords_.back())));
        d.probe->ok(invoke_line("sync_folder_share", share_args(passwords_.back())));
        entered_[d.name].insert(passwords_.back());
    }

    static bool shares_folder(const Value& status) {
        const Value* shared = status.find("prefs") ? status.find("prefs")->find("sharedFolders") : nullptr;
        bool is_shared = false;
        for (const Value& f : shared && shared->as_array() ? *shared->as_array() : json::Array{}) {
            is_shared |= f.is_string() && *f.as_string() == kLockedFolder;
        }
        return is_shared;
    }

    // As the user would: the folder opened with the password it has on this
    // device, then a new one set.
    void change_locked_password(Device& d) {
        if (passwords_.empty()) return;
        for (auto it = passwords_.rbegin(); it != passwords_.rend(); ++it) {
            if (d.probe->call(invoke_line("folder_unlock", lock_args(*it))).find("ok") == nullptr) continue;
            const std::string next = "Kennwort-" + std::to_string(seed_) + "-" + std::to_string(passwords_.size());
            if (d.probe->call(invoke_line("folder_lock_set", lock_args(next))).find("ok") != nullptr) {
                passwords_.push_back(next);
                // Where the folder is shared, the new password's key is derived and kept.
                if (shares_folder(d.probe->ok(invoke_line("sync_status")))) entered_[d.name].insert(next);
            }
            return;
        }
    }

    // What the sync card asks of the user: the folder shared here, and the
    // password used on another device where entries of it do not open.
    // True when something was entered. Where the folder is shared, a
    // password entered before is not entered again: its key is kept (each
    // entry costs a full Argon2 derivation).
    bool answer_folder_prompts(Device& d) {
        if (passwords_.empty()) return false;
        const Value status = d.probe->ok(invoke_line("sync_status"));
        const bool is_shared = shares_folder(status);
        const Value* unreadable = status.find("unreadableFolders");
        const bool asked = unreadable && unreadable->as_array() && !unreadable->as_array()->empty();
        if (is_shared && !asked) return false;
        bool answered = false;
        std::set<std::string>& entered = entered_[d.name];
        for (auto it = passwords_.rbegin(); it != passwords_.rend(); ++it) {
            if (is_shared && entered.contains(*it)) continue;
            if (d.probe->call(invoke_line("sync_folder_share", share_args(*it))).find("ok") == nullptr) continue;
            entered.insert(*it);
            answered = true;
            if (!asked) return true;
            const Value after = d.probe->ok(invoke_line("sync_status"));
            const Value* left = after.find("unreadableFolders");
            if (left && left->as_array() && left->as_array()->empty()) return true;
        }
        return answered;
    }

    // The processing of every busy recording ends.
    void finish_busy() {
        for (const auto& [id, name] : busy_) {
            (void)devices_[name].probe->call(R"({"cmd":"recording_status","id":)" + json_text(id) + R"(,"status":"done"})");
        }
        busy_.clear();
    }

    std::vector<Device*> active() {
        std::vector<Device*> out;
        for (auto& [n, d] : devices_) {
            if (d.active) out.push_back(&d);
        }
        return out;
    }

    // One seeded edit on a device; only edits the store took are logged.
    // Kinds whose field values are whole records (segments, labels,
    // replacements, notes) are checked by the content comparison alone.
    void edit(Device& d) {
        std::uniform_int_distribution<int> pick(0, 99);
        const int what = pick(rng_);
        const std::string t = token();
        auto known = [&]() -> std::optional<std::string> {
            if (recordings_.empty()) return std::nullopt;
            std::uniform_int_distribution<std::size_t> at(0, recordings_.size() - 1);
            return recordings_[at(rng_)];
        };
        auto one_of = [&](std::string_view prefix, int n) {
            std::uniform_int_distribution<int> k(0, n - 1);
            return std::string(prefix) + std::to_string(k(rng_));
        };
        if (what < 12 || recordings_.empty()) {
            const Value id = d.probe->ok(R"({"cmd":"recording","title":)" + json_text(t) + "}");
            if (!id.is_string()) return;
            recordings_.push_back(*id.as_string());
            log_.push_back({d.name, "recording:" + *id.as_string(), "title", t, std::nullopt});
        } else if (what < 32) {
            const auto id = known();
            const std::string field = what < 22 ? "title" : "text";
            const Value answer =
                d.probe->call(R"({"cmd":"recording","id":)" + json_text(*id) + ",\"" + field + "\":" + json_text(t) + "}");
            if (answer.find("ok") != nullptr) log_.push_back({d.name, "recording:" + *id, field, t, std::nullopt});
        } else if (what < 37) {
            std::uniform_int_distribution<int> index(0, 2);
            (void)d.probe->call(R"({"cmd":"segment","id":)" + json_text(*known()) + R"(,"index":)" +
                                std::to_string(index(rng_)) + R"(,"text":)" + json_text(t) + "}");
        } else if (what < 41) {
            const std::string label = one_of(kLabelPrefix, 3);
            const bool add = pick(rng_) < 70;
            (void)d.probe->call(R"({"cmd":"recording_labels","id":)" + json_text(*known()) + "," +
                                (add ? R"("add":[")" : R"("remove":[")") + label + "\"]}");
        } else if (what < 43) {
            // Two seconds of tone: too large to go inline, the audio travels as a block.
            (void)d.probe->call(R"({"cmd":"audio","id":)" + json_text(*known()) + R"(,"ms":)" +
                                std::to_string(2000 + tokens_ % 400) + R"(,"tone":)" + std::to_string(200 + tokens_ % 500) +
                                "}");
        } else if (what < 48) {
            const auto id = known();
            (void)d.probe->call(R"({"cmd":"recording_delete","id":)" + json_text(*id) + "}");
        } else if (what < 51) {
            const auto id = known();
            std::uniform_int_distribution<int> f(0, 4);
            const int n = f(rng_);
            const std::string folder = n == 4 ? std::string(kLockedFolder) : "f" + std::to_string(n);
            (void)d.probe->call(R"({"cmd":"recording","id":)" + json_text(*id) + R"(,"folderId":)" + json_text(folder) + "}");
        } else if (what < 64) {
            const std::string id = one_of("p", 12);
            const Value answer =
                d.probe->call(R"({"cmd":"person","value":{"id":")" + id + R"(","firstName":)" + json_text(t) + "}}");
            if (answer.find("ok") != nullptr) log_.push_back({d.name, "person:" + id, "firstName", t, std::nullopt});
        } else if (what < 66) {
            (void)d.probe->call(R"({"cmd":"person","id":")" + one_of("p", 12) + "\"}");
        } else if (what < 71) {
            (void)d.probe->call(R"({"cmd":"folder","value":{"id":")" + one_of("f", 4) + R"(","name":)" +
                                json_text(t) + "}}");
        } else if (what < 75) {
            (void)d.probe->call(R"({"cmd":"label","value":{"id":")" + one_of(kLabelPrefix, 3) + R"(","name":)" +
                                json_text(t) + "}}");
        } else if (what < 78) {
            (void)d.probe->call(R"({"cmd":"profile","company":)" + json_text(t) + "}");
        } else if (what < 82) {
            (void)d.probe->call(R"({"cmd":"replacement","heard":")" + one_of("gehoert", 4) + R"(","corrected":)" +
                                json_text(t) + "}");
        } else if (what < 89) {
            const std::string id = one_of(kTemplatePrefix, 3);
            const Value answer =
                d.probe->call(R"({"cmd":"template","id":")" + id + R"(","name":)" + json_text(t) + "}");
            if (answer.find("ok") != nullptr) log_.push_back({d.name, "template:" + id, "name", t, std::nullopt});
        } else if (what < 93) {
            (void)d.probe->call(R"({"cmd":"template","id":")" + one_of(kTemplatePrefix, 3) + R"(","deleted":true})");
        } else if (what < 96) {
            // Queued or processing again, or done with it: a busy recording
            // is not sent until it is done.
            const auto id = known();
            const bool busy = busy_.contains(*id);
            const std::string next = busy ? "done" : tokens_ % 2 == 0 ? "queued" : "processing";
            const Value answer = d.probe->call(R"({"cmd":"recording_status","id":)" + json_text(*id) +
                                               R"(,"status":")" + next + R"("})");
            if (answer.find("ok") != nullptr) {
                if (busy) {
                    busy_.erase(*id);
                } else {
                    busy_[*id] = d.name;
                }
            }
        } else {
            (void)d.probe->call(R"({"cmd":"knowledge_note","node":")" + one_of("node-", 4) + R"(","text":)" +
                                json_text(t) + "}");
        }
    }

    // A seeded server failure for the next request of a route the round
    // is sure to reach, so that none is left over for a later round.
    void maybe_fail(Device& d) {
        std::uniform_int_distribution<int> pick(0, 99);
        const int what = pick(rng_);
        test_support::ScriptedAnswer gateway;
        gateway.status = 502;
        gateway.headers = {{"Content-Type", "text/html"}};
        gateway.body = "<html><body>502 Bad Gateway</body></html>";
        if (what < 6) {
            server_.script("GET /sync/pull", gateway);
        } else if (what < 12) {
            const Value journal = d.probe->ok(R"({"cmd":"journal"})");
            if (!journal.as_array() || journal.as_array()->empty()) return;
            // Stored, but the answer never arrives.
            test_support::ScriptedAnswer cut = test_support::json_reply(200, Value(json::Object{}));
            cut.body = R"({"head":1000000})";
            cut.cut_after = 3;
            server_.script_after("POST /sync/push", cut);
        } else if (what < 16) {
            server_.script("POST /graphql", gateway);
        } else if (what < 20) {
            test_support::ScriptedAnswer cut = test_support::json_reply(200, Value(json::Object{}));
            cut.body = R"({"entries":[],"head":0,"floor":0,"snapshot":null})";
            cut.cut_after = 10;
            server_.script("GET /sync/pull", cut);
        } else if (what < 24) {
            // Every device's stream ends; each opens it again.
            server_.close_streams();
            ++streams_closed_;
        } else if (what < 30) {
            // A recording with audio no other device knows yet, in a tone
            // of its own: this round is sure to upload new chunks, and the
            // first is refused.
            const std::string t = token();
            const Value id = d.probe->ok(R"({"cmd":"recording","title":)" + json_text(t) + "}");
            if (!id.is_string()) return;
            recordings_.push_back(*id.as_string());
            log_.push_back({d.name, "recording:" + *id.as_string(), "title", t, std::nullopt});
            d.probe->ok(R"({"cmd":"audio","id":)" + json_text(*id.as_string()) + R"(,"ms":2000,"tone":)" + std::to_string(3000 + tokens_) + "}");
            server_.script("PUT /blob", gateway);
            ++chunk_puts_refused_;
        }
    }

    // A round; afterwards the clocks of the device's pushed tokens are read
    // from its shadows.
    bool round(Device& d) {
        const Value answer = d.probe->call(R"({"cmd":"round"})");
        if (answer.find("ok") == nullptr) {
            last_failure_ = d.name + ": " + text_of(answer);
            return false;
        }
        // The shadows are read only while a token of this device waits for its clock.
        if (std::ranges::none_of(log_, [&](const Edit& e) { return e.device == d.name && !e.clock; })) return true;
        const Value shadows = d.probe->ok(R"({"cmd":"shadows"})");
        for (Edit& e : log_) {
            if (e.device != d.name || e.clock) continue;
            const Value* shadow = shadows.find(e.key);
            const Value* fields = shadow ? shadow->find("fields") : nullptr;
            const Value* mark = fields ? fields->find(e.path) : nullptr;
            if (mark == nullptr) continue;
            if (*mark->find("hash")->as_string() == sync::field_hash(Value(e.token))) {
                e.clock = *mark->find("hlc")->as_string();
            }
        }
        return true;
    }

    // Copies of genuine entries, damaged or not, appended to the log; every
    // active device then pulls them once.
    void forge() {
        std::vector<std::uint64_t> genuine;
        std::uint64_t head = 0;
        server_.with_account("account-1", [&](test_support::SyncAccount& a) {
            head = a.head;
            for (const auto& e : a.log) {
                if (e.contains("ciphertext") && !forged_.contains(e.at("seq").as_number()->u)) {
                    genuine.push_back(e.at("seq").as_number()->u);
                }
            }
        });
        if (genuine.empty()) return;
        std::uniform_int_distribution<std::size_t> at(0, genuine.size() - 1);
        const test_support::LogEdit kinds[] = {test_support::LogEdit::FlipCiphertext, test_support::LogEdit::FlipSignature,
                                               test_support::LogEdit::SwapDevicePublicKey,
                                               test_support::LogEdit::PadDevicePublicKey};
        for (int k = 0; k < 5; ++k) {
            const std::uint64_t from = genuine[at(rng_)];
            server_.replay_entry("account-1", from);
            const std::uint64_t copy = ++head;
            forged_.insert(copy);
            if (k == 4) continue;  // a plain replay: changes nothing
            server_.edit_log("account-1", copy, kinds[k], std::string(32, '\x07'));
            for (Device* d : active()) ++expected_rejections_[d->name];
        }
        for (Device* d : active()) ASSERT_TRUE(round(*d)) << seed_note();
    }

    // `count` seeded edits; among them, at a seeded place, one change of the
    // locked folder's password.
    void churn(std::size_t count) {
        if (count == 0) return;
        std::uniform_int_distribution<int> pick(0, 99);
        const std::size_t password_change = std::uniform_int_distribution<std::size_t>(0, count - 1)(rng_);
        for (std::size_t i = 0; i < count; ++i) {
            auto list = active();
            std::uniform_int_distribution<std::size_t> who(0, list.size() - 1);
            if (i == password_change) {
                change_locked_password(*list[who(rng_)]);
            } else {
                edit(*list[who(rng_)]);
            }
            if (pick(rng_) < 20) {
                Device& d = *list[who(rng_)];
                maybe_fail(d);
                (void)round(d);
                // A failure the round did not reach (its journal held nothing
                // to push, say) must not meet a later round of another device.
                server_.drop_scripts();
            }
            if (pick(rng_) < 2) forge();
        }
    }

    // Rounds on every device until one pass changes nothing.
    void quiesce() {
        finish_busy();
        std::map<std::string, std::string> before;
        for (int pass = 0; pass < 8; ++pass) {
            std::map<std::string, std::string> now;
            for (Device* d : active()) {
                (void)round(*d);
                if (answer_folder_prompts(*d)) (void)round(*d);
                now[d->name] = text_of(d->probe->ok(R"({"cmd":"contents"})")) +
                               text_of(d->probe->ok(R"({"cmd":"journal"})"));
            }
            if (now == before) return;
            before = std::move(now);
        }
        ADD_FAILURE() << "no quiescence after 8 passes; " << seed_note();
    }

    std::string seed_note() const { return "seed " + std::to_string(seed_); }

    std::size_t count_requests(std::string_view method, std::string_view prefix) const {
        std::size_t n = 0;
        for (const auto& r : server_.requests()) n += r.method == method && r.target.starts_with(prefix);
        return n;
    }

    // After closed streams every active device listens again.
    void check_streams_back() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (server_.open_streams() != active().size() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(server_.open_streams(), active().size()) << seed_note() << ", " << streams_closed_ << " closings";
    }

    void check_same_content() {
        auto list = active();
        std::map<std::string, Value> contents;
        for (Device* d : list) contents[d->name] = d->probe->ok(R"({"cmd":"contents"})");
        const Value& first = contents[list[0]->name];
        for (Device* d : list) {
            const Value& other = contents[d->name];
            std::set<std::string> keys;
            for (const auto* c : {&first, &other}) {
                for (const auto& [k, v] : *c->as_object()) {
                    if (!k.starts_with("member:")) keys.insert(k);
                }
            }
            for (const std::string& k : keys) {
                const Value* a = first.find(k);
                const Value* b = other.find(k);
                const std::string ta = a ? text_of(*a) : "absent";
                const std::string tb = b ? text_of(*b) : "absent";
                ASSERT_EQ(ta, tb) << seed_note() << ": " << k << " differs between " << list[0]->name << " and "
                                  << d->name << " (field hashes shown)";
            }
            const Value journal = d->probe->ok(R"({"cmd":"journal"})");
            EXPECT_TRUE(journal.as_array() && journal.as_array()->empty()) << seed_note() << " " << d->name;
            const Value state = d->probe->ok(R"({"cmd":"state"})");
            std::uint64_t head = 0;
            server_.with_account("account-1", [&](test_support::SyncAccount& a) { head = a.head; });
            EXPECT_EQ(state.find("cursor")->as_number()->u, head) << seed_note() << " " << d->name;
            EXPECT_EQ(text_of(d->probe->ok(R"({"cmd":"shadows"})")), text_of(list[0]->probe->ok(R"({"cmd":"shadows"})")))
                << seed_note() << ": shadows of " << d->name;
        }
    }

    // Every field ends with the token pushed under the greatest clock.
    void check_no_edit_lost() {
        const Value contents = active()[0]->probe->ok(R"({"cmd":"contents"})");
        std::map<std::pair<std::string, std::string>, const Edit*> winners;
        for (const Edit& e : log_) {
            if (!e.clock) continue;
            const Edit*& w = winners[{e.key, e.path}];
            if (w == nullptr || *e.clock > *w->clock) w = &e;
        }
        for (const auto& [at, e] : winners) {
            const Value* object = contents.find(at.first);
            if (object == nullptr || !object->is_object()) continue;  // deleted under the merge rules
            const Value* hash = object->find(at.second);
            ASSERT_NE(hash, nullptr) << seed_note() << ": " << at.first << " " << at.second;
            EXPECT_EQ(*hash->as_string(), sync::field_hash(Value(e->token)))
                << seed_note() << ": " << at.first << " " << at.second << " lost " << e->token;
        }
    }

    // Every forgery fails its signature check (a flipped record byte too:
    // the signature covers the record). Honest entries may be refused as
    // well, "sync.entry_rejected": an edit that meets a deletion not yet
    // pushed leaves a partial record the store does not take.
    void check_forgeries() {
        for (Device* d : active()) {
            const Value counts = d->probe->ok(R"({"cmd":"diagnostics"})");
            const Value* n = counts.find("sync.signature_rejected");
            EXPECT_EQ(n ? n->as_number()->u : 0, expected_rejections_[d->name])
                << seed_note() << " " << d->name << " " << text_of(counts);
        }
    }

    test_support::TempDataFolder folder_{"dovar-convergence"};
    test_support::SyncServer server_;
    std::map<std::string, Device> devices_;
    std::vector<std::string> recordings_;
    std::vector<Edit> log_;
    std::set<std::uint64_t> forged_;
    std::map<std::string, std::uint64_t> expected_rejections_;
    std::mt19937 rng_;
    std::uint32_t seed_ = 0;
    std::size_t edits_ = 0;
    std::size_t tokens_ = 0;
    std::size_t streams_closed_ = 0;
    std::string last_failure_;  // of the latest failed round
    std::size_t chunk_puts_refused_ = 0;
    std::vector<std::string> passwords_;     // of the locked folder, newest last
    std::map<std::string, std::set<std::string>> entered_;  // device -> passwords whose key it keeps
    std::map<std::string, std::string> busy_;  // recording -> the device processing it
};

TEST_P(convergence, EveryDeviceEndsWithTheSameContent) {
    start_devices();
    Device& a = devices_["A"];
    Device& b = devices_["B"];
    Device& c = devices_["C"];
    const Value enabled = a.probe->ok(R"({"cmd":"enable"})");
    ASSERT_TRUE(enabled.is_object()) << seed_note();
    a.active = true;
    ASSERT_TRUE(round(a));
    join(b, a);
    ASSERT_TRUE(round(b));
    make_locked_folder(a);
    ASSERT_TRUE(round(a));
    ASSERT_TRUE(round(b));
    ASSERT_TRUE(answer_folder_prompts(b));

    churn(edits_ / 2);
    // Everyone has pulled everything: the forgeries so far are counted
    // before the compaction drops them.
    quiesce();

    // The server asks once for a rotation; the round rotates, pushes,
    // pulls, registers a snapshot and compacts.
    server_.with_account("account-1", [](test_support::SyncAccount& a) { a.vault->rotateRequested = true; });
    Device& rotator = (rng_() % 2 == 0) ? a : b;
    ASSERT_TRUE(round(rotator)) << seed_note() << " " << last_failure_ << "; " << chunk_puts_refused_
                                << " refused chunk uploads among " << count_requests("PUT", "/blob");
    std::optional<test_support::SyncSnapshot> snapshot;
    std::uint32_t epoch = 0;
    server_.with_account("account-1", [&](test_support::SyncAccount& acc) {
        snapshot = acc.snapshot;
        epoch = acc.vault->epoch;
    });
    ASSERT_TRUE(snapshot.has_value()) << seed_note();
    EXPECT_EQ(epoch, 2u);
    EXPECT_EQ(snapshot->epoch, 2u);
    for (Device* d : active()) ASSERT_TRUE(round(*d)) << seed_note() << " " << d->name << " after the rotation";

    // C joins after the compaction and restores from the snapshot: first a
    // download cut short, then a tampered block, then the genuine one.
    join(c, a);
    test_support::ScriptedAnswer cut;
    cut.status = 200;
    cut.body = std::string(64, 'x');
    cut.cut_after = 16;
    server_.script("GET /blob", cut);
    EXPECT_FALSE(c.probe->call(R"({"cmd":"round"})").find("ok")) << seed_note();
    std::string genuine;
    server_.with_account("account-1", [&](test_support::SyncAccount& acc) {
        auto& chunk = acc.blocks.at(snapshot->blockId).chunks.at(0);
        genuine = *chunk.bytes;
        (*chunk.bytes)[40] ^= 0x01;
    });
    EXPECT_EQ(c.probe->error_code(R"({"cmd":"round"})"), "E-SYNC-02") << seed_note();
    server_.with_account("account-1", [&](test_support::SyncAccount& acc) {
        acc.blocks.at(snapshot->blockId).chunks.at(0).bytes = genuine;
    });
    {
        const Value restored = c.probe->call(R"({"cmd":"round"})");
        ASSERT_TRUE(restored.find("ok")) << seed_note() << " " << text_of(restored);
    }
    // C's user shares the locked folder as the others did.
    ASSERT_TRUE(answer_folder_prompts(c)) << seed_note();

    churn(edits_ - edits_ / 2);
    quiesce();
    check_same_content();
    check_no_edit_lost();
    check_forgeries();
    check_streams_back();
    EXPECT_GE(passwords_.size(), 2u) << seed_note() << ": the locked folder's password changed";
}

INSTANTIATE_TEST_SUITE_P(seeds, convergence, ::testing::ValuesIn(kSeeds));

class convergence_removal : public convergence {};

// The steps of a member removal, in order.
TEST_P(convergence_removal, ARemovedDeviceLosesTheVaultAndTheRestGoOn) {
    start_devices();
    Device& a = devices_["A"];
    Device& b = devices_["B"];
    Device& c = devices_["C"];
    ASSERT_TRUE(a.probe->ok(R"({"cmd":"enable"})").is_object());
    a.active = true;
    ASSERT_TRUE(round(a));
    join(b, a);
    join(c, a);
    for (int pass = 0; pass < 2; ++pass) {
        for (Device* d : active()) ASSERT_TRUE(round(*d)) << d->name;
    }
    const Value kept = c.probe->ok(R"({"cmd":"recording","title":"von C"})");
    ASSERT_TRUE(round(c));
    ASSERT_TRUE(round(a));
    ASSERT_TRUE(b.probe->ok(R"({"cmd":"recording","title":"von B"})").is_string());
    ASSERT_TRUE(round(b));

    // 1. The server removes C; A rotates without it, pushes and pulls.
    server_.remove_holder("account-1", c.id);
    const Value epoch = a.probe->ok(R"({"cmd":"rotate","removed":[["device",)" + json_text(c.id) + "]]}");
    ASSERT_TRUE(epoch.as_number() != nullptr);
    EXPECT_EQ(epoch.as_number()->u, 2u);
    ASSERT_TRUE(round(a));
    const Value members = a.probe->ok(R"({"cmd":"members"})");
    EXPECT_EQ(text_of(members).find(c.id), std::string::npos);

    // 2. D joins with the new key and opens the older entries through the chain.
    Device& d = start("D");
    join(d, a);
    ASSERT_TRUE(round(d));
    EXPECT_EQ(text_of(d.probe->ok(R"({"cmd":"contents","kinds":["recording"]})")),
              text_of(a.probe->ok(R"({"cmd":"contents","kinds":["recording"]})")));

    // 3. A registers the snapshot.
    ASSERT_TRUE(a.probe->ok(R"({"cmd":"snapshot"})").is_null());

    // 4. C finds itself removed: its sync state goes, its recordings stay,
    // and it says so once.
    c.probe->ok(R"({"cmd":"record_events"})");
    const Value removed = c.probe->call(R"({"cmd":"round"})");
    const Value* code = removed.find("error") ? removed.find("error")->find("code") : nullptr;
    EXPECT_TRUE(code && *code->as_string() == "E-SYNC-10") << text_of(removed);
    c.active = false;
    const Value state = c.probe->ok(R"({"cmd":"state"})");
    EXPECT_TRUE(state.is_null() || state.find("vaultId") == nullptr || state.find("vaultId")->is_null())
        << text_of(state);
    const Value own = c.probe->ok(R"({"cmd":"object","kind":"recording","id":)" + text_of(kept) + "}");
    EXPECT_EQ(*own.find("state")->as_string(), "present");
    EXPECT_EQ(c.probe->ok(R"({"cmd":"notifications"})").as_array()->size(), 1u);
    ASSERT_TRUE(c.probe->call(R"({"cmd":"round"})").find("ok")) << "sync is off: the round stops at its gate";
    EXPECT_EQ(c.probe->ok(R"({"cmd":"notifications"})").as_array()->size(), 1u);

    // 5. A, B and D go on under epoch 2.
    ASSERT_TRUE(b.probe->ok(R"({"cmd":"person","value":{"id":"p1","firstName":"Nach"}})").is_null());
    for (int pass = 0; pass < 2; ++pass) {
        for (Device* dev : active()) ASSERT_TRUE(round(*dev)) << dev->name;
    }
    check_same_content();
    std::uint32_t vault_epoch = 0;
    server_.with_account("account-1", [&](test_support::SyncAccount& acc) { vault_epoch = acc.vault->epoch; });
    EXPECT_EQ(vault_epoch, 2u);
}

INSTANTIATE_TEST_SUITE_P(removal, convergence_removal, ::testing::Values(7u));

}  // namespace
}  // namespace dovar::sync_test
