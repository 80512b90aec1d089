#include "sync_server.h"

#include <openssl/evp.h>

#include <algorithm>
#include <utility>

#include "dovar/common/bytes.hpp"
#include "dovar/common/hex.hpp"
#include "dovar/common/json_writer.hpp"

namespace dovar::test_support {

namespace {

constexpr std::string_view kBlobPrefix = "/blob/";

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    return hex_encode(ByteSpan(digest, len));
}

json::Value number(std::uint64_t v) {
    json::Number n;
    n.u = v;
    n.f = static_cast<double>(v);
    return json::Value(std::move(n));
}

std::optional<std::uint64_t> unsigned_member(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    const json::Number* n = v != nullptr ? v->as_number() : nullptr;
    if (n == nullptr || n->kind != json::NumberKind::Unsigned) return std::nullopt;
    return n->u;
}

std::optional<std::string> text_member(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    const std::string* s = v != nullptr ? v->as_string() : nullptr;
    if (s == nullptr) return std::nullopt;
    return *s;
}

// "METHOD /first-segment".
std::string route_of(const LoggedRequest& request) {
    std::string path = request.target.substr(0, request.target.find('?'));
    const auto second = path.find('/', 1);
    if (second != std::string::npos) path.resize(second);
    return request.method + " " + path;
}

json::Value graphql_error_body(const std::string& code, const std::string& message) {
    json::Object extensions;
    extensions.emplace("code", json::Value(code));
    json::Object error;
    error.emplace("message", json::Value(message));
    error.emplace("extensions", json::Value(std::move(extensions)));
    json::Object body;
    body.emplace("errors", json::Value(json::Array{json::Value(std::move(error))}));
    return json::Value(std::move(body));
}

}  // namespace

std::uint64_t SyncAccount::used() const {
    std::uint64_t total = 0;
    for (const auto& [id, block] : blocks) {
        for (const auto& chunk : block.chunks) total += chunk.bytes ? chunk.size : 0;
    }
    return total;
}

ScriptedAnswer json_reply(int status, const json::Value& body) {
    ScriptedAnswer answer;
    answer.status = status;
    answer.headers = {{"Content-Type", "application/json"}};
    answer.body = json::to_json(body);
    return answer;
}

ScriptedAnswer rest_error(int status, std::string_view code, std::string_view message) {
    json::Object body;
    body.emplace("error", json::Value(std::string(code)));
    body.emplace("message", json::Value(std::string(message)));
    return json_reply(status, json::Value(std::move(body)));
}

namespace {
LoopbackServerOptions pooled() {
    LoopbackServerOptions options;
    // Open event streams each hold a thread; requests must never wait for one.
    options.threads = 16;
    return options;
}
}  // namespace

SyncServer::SyncServer() : cloud_(true, pooled()) {
    const auto handler = [this](const LoggedRequest& request) { return handle(request); };
    cloud_.server().on("POST", "/graphql", handler);
    cloud_.server().on_prefix("PUT", std::string(kBlobPrefix), handler);
    cloud_.server().on_prefix("GET", std::string(kBlobPrefix), handler);
    install_block_operations();
}

SyncServer::~SyncServer() { cloud_.server().stop(); }

void SyncServer::add_token(std::string token, SyncCaller caller) {
    const std::lock_guard lock(mutex_);
    tokens_[std::move(token)] = std::move(caller);
}

void SyncServer::on_operation(std::string text, GraphqlOperation operation) {
    const std::lock_guard lock(mutex_);
    operations_[std::move(text)] = std::move(operation);
}

void SyncServer::script(std::string route, ScriptedAnswer answer) {
    const std::lock_guard lock(mutex_);
    scripts_[std::move(route)].push_back(Script{std::move(answer), false});
}

void SyncServer::script_after(std::string route, ScriptedAnswer answer) {
    const std::lock_guard lock(mutex_);
    scripts_[std::move(route)].push_back(Script{std::move(answer), true});
}

void SyncServer::fail_graphql(std::string code, std::string message) {
    const std::lock_guard lock(mutex_);
    graphql_failures_.emplace_back(std::move(code), std::move(message));
}

void SyncServer::edit_next_block(BlockEdit edit, std::string other_block) {
    const std::lock_guard lock(mutex_);
    block_edits_.emplace_back(edit, std::move(other_block));
}

void SyncServer::with_account(const std::string& account, const std::function<void(SyncAccount&)>& change) {
    const std::lock_guard lock(mutex_);
    change(accounts_[account]);
}

void SyncServer::put_vault(const std::string& account, SyncVault vault) {
    with_account(account, [&](SyncAccount& a) { a.vault = std::move(vault); });
}

void SyncServer::put_block(const std::string& account, const std::string& block_id, std::uint32_t epoch,
                           std::vector<std::string> blobs) {
    StoredBlock block;
    block.epoch = epoch;
    for (auto& blob : blobs) {
        StoredChunk chunk;
        chunk.size = blob.size();
        chunk.sha256 = sha256_hex(blob);
        chunk.bytes = std::move(blob);
        block.chunks.push_back(std::move(chunk));
    }
    with_account(account, [&](SyncAccount& a) { a.blocks[block_id] = std::move(block); });
}

std::optional<StoredBlock> SyncServer::block(const std::string& account, const std::string& block_id) const {
    const std::lock_guard lock(mutex_);
    auto a = accounts_.find(account);
    if (a == accounts_.end()) return std::nullopt;
    auto b = a->second.blocks.find(block_id);
    if (b == a->second.blocks.end()) return std::nullopt;
    return b->second;
}

std::string SyncServer::chunk_url(std::string_view block_id, std::size_t index) const {
    return base_url() + std::string(kBlobPrefix) + std::string(block_id) + "/" + std::to_string(index);
}

std::optional<SyncServer::Script> SyncServer::take_script(const std::string& route) {
    const std::lock_guard lock(mutex_);
    auto it = scripts_.find(route);
    if (it == scripts_.end() || it->second.empty()) return std::nullopt;
    Script s = std::move(it->second.front());
    it->second.pop_front();
    return s;
}

std::optional<SyncCaller> SyncServer::caller_of(const LoggedRequest& request) const {
    const auto auth = request.header("Authorization");
    if (!auth || !auth->starts_with("Bearer ")) return std::nullopt;
    const std::lock_guard lock(mutex_);
    auto it = tokens_.find(auth->substr(7));
    return it != tokens_.end() ? it->second : default_caller;
}

ScriptedAnswer SyncServer::handle(const LoggedRequest& request) {
    const std::string route = route_of(request);
    auto scripted = take_script(route);
    if (scripted && !scripted->after) return std::move(scripted->answer);

    ScriptedAnswer answer;
    if (request.target.starts_with(kBlobPrefix)) {
        // Chunk addresses carry their own authority, never the cloud's.
        answer = request.method == "PUT" ? blob_put({}, request) : blob_get({}, request);
    } else {
        const auto caller = caller_of(request);
        if (!caller) {
            answer = rest_error(401, "UNAUTHENTICATED", "no bearer token");
        } else if (check_signatures && !cloud_.verify_request(request)) {
            answer = rest_error(400, "BAD_SIGNATURE", "the request signature does not verify");
        } else {
            answer = graphql(*caller, request);
        }
    }
    if (scripted) return std::move(scripted->answer);
    return answer;
}

ScriptedAnswer SyncServer::graphql(const SyncCaller& caller, const LoggedRequest& request) {
    auto envelope = json::parse_value(request.body);
    if (!envelope || !envelope->is_object()) return rest_error(400, "BAD_REQUEST", "the body is no JSON object");
    const auto query = text_member(*envelope, "query");
    const json::Value* variables = envelope->find("variables");
    static const json::Value kNoVariables{json::Object{}};

    const std::lock_guard lock(mutex_);
    if (!graphql_failures_.empty()) {
        auto [code, message] = std::move(graphql_failures_.front());
        graphql_failures_.pop_front();
        return json_reply(200, graphql_error_body(code, message));
    }
    auto op = query ? operations_.find(*query) : operations_.end();
    if (op == operations_.end()) return json_reply(200, graphql_error_body("UNKNOWN_OPERATION", "unknown operation"));
    GraphqlAnswer result = op->second(*this, caller, variables != nullptr ? *variables : kNoVariables);
    if (result.error) return json_reply(200, graphql_error_body(result.error->first, result.error->second));
    json::Object body;
    body.emplace("data", std::move(result.data));
    return json_reply(200, json::Value(std::move(body)));
}

namespace {

// "/blob/<id>/<index>" as its parts.
std::optional<std::pair<std::string, std::size_t>> blob_address(std::string_view target) {
    target.remove_prefix(kBlobPrefix.size());
    const auto slash = target.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::size_t index = 0;
    const auto digits = target.substr(slash + 1);
    if (digits.empty()) return std::nullopt;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        index = index * 10 + static_cast<std::size_t>(c - '0');
    }
    return std::pair{std::string(target.substr(0, slash)), index};
}

}  // namespace

ScriptedAnswer SyncServer::blob_put(const SyncCaller&, const LoggedRequest& request) {
    const auto address = blob_address(request.target);
    if (!address) return rest_error(404, "NOT_FOUND", "no such chunk");
    const std::lock_guard lock(mutex_);
    for (auto& [name, account] : accounts_) {
        auto b = account.blocks.find(address->first);
        if (b == account.blocks.end() || address->second >= b->second.chunks.size()) continue;
        StoredChunk& chunk = b->second.chunks[address->second];
        if (request.body.size() != chunk.size || sha256_hex(request.body) != chunk.sha256) {
            return rest_error(409, "BAD_CHUNK", "size or hash differ from the announcement");
        }
        chunk.bytes = request.body;
        return json_reply(200, json::Value(json::Object{}));
    }
    return rest_error(404, "NOT_FOUND", "no such chunk");
}

ScriptedAnswer SyncServer::blob_get(const SyncCaller&, const LoggedRequest& request) {
    const auto address = blob_address(request.target);
    if (!address) return rest_error(404, "NOT_FOUND", "no such chunk");
    const std::lock_guard lock(mutex_);
    for (auto& [name, account] : accounts_) {
        auto b = account.blocks.find(address->first);
        if (b == account.blocks.end() || address->second >= b->second.chunks.size()) continue;
        const StoredChunk& chunk = b->second.chunks[address->second];
        if (!chunk.bytes) break;
        ScriptedAnswer answer;
        answer.body = *chunk.bytes;
        return answer;
    }
    return rest_error(404, "NOT_FOUND", "no such chunk");
}

void SyncServer::install_block_operations() {
    operations_["mutation($input: AnnounceBlockInput!) { announceSyncBlock(input: $input) { complete chunks { index "
                "present url } } }"] = [](SyncServer& self, const SyncCaller& caller, const json::Value& variables) {
        SyncAccount& account = self.account_locked(caller.account);
        if (!account.vault) return GraphqlAnswer::fail("NO_VAULT", "no vault");
        const json::Value* input = variables.find("input");
        if (input == nullptr || !input->is_object()) return GraphqlAnswer::fail("BAD_INPUT", "input missing");
        const auto block_id = text_member(*input, "blockId");
        const auto epoch = unsigned_member(*input, "epoch");
        const json::Value* chunks = input->find("chunks");
        if (!block_id || !epoch || chunks == nullptr || chunks->as_array() == nullptr) {
            return GraphqlAnswer::fail("BAD_INPUT", "blockId, epoch and chunks are required");
        }
        if (*epoch != account.vault->epoch) return GraphqlAnswer::fail("STALE_EPOCH", "the epoch is not current");
        StoredBlock block;
        block.epoch = static_cast<std::uint32_t>(*epoch);
        const StoredBlock* before = nullptr;
        if (auto it = account.blocks.find(*block_id); it != account.blocks.end()) before = &it->second;
        std::uint64_t added = 0;
        for (const json::Value& c : *chunks->as_array()) {
            const auto size = unsigned_member(c, "size");
            const auto sha = text_member(c, "sha256");
            if (!size || !sha) return GraphqlAnswer::fail("BAD_INPUT", "chunk size and sha256 are required");
            StoredChunk chunk{*size, *sha, std::nullopt};
            const std::size_t i = block.chunks.size();
            if (before != nullptr && i < before->chunks.size() && before->chunks[i].sha256 == *sha) {
                chunk.bytes = before->chunks[i].bytes;
            }
            if (!chunk.bytes) added += *size;
            block.chunks.push_back(std::move(chunk));
        }
        if (account.used() + added > account.vault->quota) return GraphqlAnswer::fail("QUOTA", "quota used up");
        json::Array list;
        for (std::size_t i = 0; i < block.chunks.size(); ++i) {
            json::Object c;
            c.emplace("index", number(i));
            c.emplace("present", json::Value(block.chunks[i].bytes.has_value()));
            c.emplace("url", json::Value(self.chunk_url(*block_id, i)));
            list.emplace_back(std::move(c));
        }
        const bool complete = std::ranges::all_of(block.chunks, [](const StoredChunk& c) { return c.bytes.has_value(); });
        account.blocks[*block_id] = std::move(block);
        json::Object answer;
        answer.emplace("complete", json::Value(complete));
        answer.emplace("chunks", json::Value(std::move(list)));
        json::Object data;
        data.emplace("announceSyncBlock", json::Value(std::move(answer)));
        return GraphqlAnswer::ok(json::Value(std::move(data)));
    };

    operations_["query($id: ID!) { syncBlock(blockId: $id) { complete chunks { index present url } } }"] =
        [](SyncServer& self, const SyncCaller& caller, const json::Value& variables) {
            SyncAccount& account = self.account_locked(caller.account);
            const auto id = text_member(variables, "id");
            json::Object data;
            auto it = id ? account.blocks.find(*id) : account.blocks.end();
            if (it == account.blocks.end()) {
                data.emplace("syncBlock", json::Value());
                return GraphqlAnswer::ok(json::Value(std::move(data)));
            }
            json::Array list;
            bool complete = true;
            for (std::size_t i = 0; i < it->second.chunks.size(); ++i) {
                json::Object c;
                c.emplace("index", number(i));
                c.emplace("present", json::Value(it->second.chunks[i].bytes.has_value()));
                c.emplace("url", json::Value(self.chunk_url(*id, i)));
                complete = complete && it->second.chunks[i].bytes.has_value();
                list.emplace_back(std::move(c));
            }
            if (!self.block_edits_.empty()) {
                auto [edit, other] = std::move(self.block_edits_.front());
                self.block_edits_.pop_front();
                auto url_of = [&](std::size_t i) -> json::Value& { return (*list[i].as_object())["url"]; };
                switch (edit) {
                case BlockEdit::SwapFirstTwo:
                    if (list.size() >= 2) std::swap(list[0], list[1]);
                    break;
                case BlockEdit::FromOtherBlock:
                    if (!list.empty()) url_of(0) = json::Value(self.chunk_url(other, 0));
                    break;
                case BlockEdit::EmptyList: list.clear(); break;
                case BlockEdit::NullUrl:
                    if (!list.empty()) url_of(0) = json::Value();
                    break;
                case BlockEdit::HttpUrl:
                    if (!list.empty()) url_of(0) = json::Value("http://blobs.example.invalid/blob/" + *id + "/0");
                    break;
                case BlockEdit::BadUrl:
                    if (!list.empty()) url_of(0) = json::Value("::not a url::");
                    break;
                }
            }
            json::Object answer;
            answer.emplace("complete", json::Value(complete));
            answer.emplace("chunks", json::Value(std::move(list)));
            data.emplace("syncBlock", json::Value(std::move(answer)));
            return GraphqlAnswer::ok(json::Value(std::move(data)));
        };
}

}  // namespace dovar::test_support
