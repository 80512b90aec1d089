/*
 * Plays the sync cloud on a loopback server for tests. A request enters through handle(), which
 * takes a scripted answer if one is queued, checks the caller and signature, and passes it on to
 * chunk storage, GraphQL, pull, push or the event streams. GraphQL requests are looked up by their
 * exact text in operations_, which the constructor fills. The accounts are guarded by mutex_, held
 * while an operation runs; held operations have their own lock and wait before mutex_ is taken. A
 * push appends to the log and queues an event for the account's other devices.
 */
#include "sync_server.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "crypto/labels.hpp"
#include "dovar/common/base64.hpp"
#include "dovar/common/bytes.hpp"
#include "dovar/common/hex.hpp"
#include "dovar/common/json_number.hpp"
#include "dovar/common/json_writer.hpp"
#include "operation_values.h"

namespace dovar::test_support {

namespace {

// The routes, route_of, chunk_url and blob_address build on this one prefix and have to agree on
// it.
constexpr std::string_view kBlobPrefix = "/blob/";

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[32];
    unsigned int len = 0;
    // A SHA-256 digest fills the 32 bytes exactly; a longer hash would need a larger buffer.
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    return hex_encode(ByteSpan(digest, len));
}

// Absent, no number, and a number of another kind all give none, so a handler can refuse them with
// one test.
std::optional<std::uint64_t> unsigned_member(const json::Value& object, std::string_view key) {
    const json::Value* v = object.find(key);
    const json::Number* n = v != nullptr ? v->as_number() : nullptr;
    if (n == nullptr || n->kind != json::NumberKind::Unsigned) return std::nullopt;
    return n->u;
}

// "METHOD /path" without the query; chunks as "METHOD /blob".
std::string route_of(const LoggedRequest& request) {
    // Without a question mark find gives npos, and substr then takes the whole target.
    std::string path = request.target.substr(0, request.target.find('?'));
    // Chunk paths differ by block and index; folding them into one lets a test script "PUT /blob"
    // for whichever chunk comes next.
    if (path.starts_with(kBlobPrefix)) path = "/blob";
    return request.method + " " + path;
}

// The value of a query parameter of the target.
std::optional<std::uint64_t> query_number(std::string_view target, std::string_view name) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        // The "=" must follow the name at once, so that "limit" does not match "limits=5". In
        // "cursor=12&limit=5" the first pair fails this test and the second gives 5.
        if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
            std::uint64_t v = 0;
            const auto digits = pair.substr(name.size() + 1);
            // A parameter that is empty or holds anything but digits counts as absent, and pull
            // then uses its default. The first pair with the name decides.
            if (digits.empty()) return std::nullopt;
            for (const char c : digits) {
                if (c < '0' || c > '9') return std::nullopt;
                // Builds the number digit by digit: "12" gives 1, then 1 * 10 + 2 = 12.
                v = v * 10 + static_cast<std::uint64_t>(c - '0');
            }
            return v;
        }
        // The last pair has no "&" after it; going on would cut past the end of the text.
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

json::Value opt_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); }

std::string url64(std::string_view bytes) { return base64_encode(Base64::UrlNoPad, as_bytes(bytes)); }

// The bytes are carried in a std::string, zero bytes included. None means that the text did not
// decode.
std::optional<std::string> from_url64(std::string_view text) {
    auto bytes = base64_decode(Base64::UrlNoPad, text);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

bool verify_ed25519(std::string_view raw_key, std::string_view text, std::string_view signature_text) {
    const auto signature = from_url64(signature_text);
    // The key length is checked here because OpenSSL is handed the fixed length 32 below.
    if (!signature || raw_key.size() != 32) return false;
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(raw_key.data()), 32);
    if (key == nullptr) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so no digest is named and the whole text is verified in one
    // call. The comparison with 1 matters, since OpenSSL can also report an error by a negative
    // value.
    const bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
    // Reached on success and failure alike. Both free functions accept null, so a context that
    // could not be made needs no case of its own.
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

// The GraphQL form of an error: a list under "errors", with the code inside "extensions".
// graphql() sends it with status 200, unlike rest_error.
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
    std::uint64_t total = inline_bytes;
    for (const auto& [id, block] : blocks) {
        // Just chunks whose bytes have arrived count. With one chunk of 100 bytes stored and one
        // of 50 merely announced, the block adds 100.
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

// The form the routes outside GraphQL use: code and message side by side at the top, and the
// failure also shown in the HTTP status.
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
    // Large bodies would pile up in the request log; tests read small bodies only.
    options.logged_body_limit = 1 << 20;
    return options;
}
}  // namespace

SyncServer::SyncServer() : cloud_(true, pooled()) {
    // Both lambdas hold this, so the loopback server has to stop before the members go; the
    // destructor sees to that.
    const auto handler = [this](const LoggedRequest& request) { return handle(request, nullptr); };
    // Chunk bodies are 4 MiB: stored by taking them, not by a copy.
    const auto taking = [this](LoggedRequest& request) { return handle(request, &request); };
    // These handlers lead to handle(), which tells the routes apart again by target and method.
    // PUT alone is registered with a body it may take over.
    cloud_.server().on("POST", "/graphql", handler);
    cloud_.server().on("GET", "/sync/pull", handler);
    cloud_.server().on("POST", "/sync/push", handler);
    cloud_.server().on("GET", "/sync/events", handler);
    cloud_.server().on_prefix_taking_body("PUT", std::string(kBlobPrefix), taking);
    cloud_.server().on_prefix("GET", std::string(kBlobPrefix), handler);
    // The operations are stored by text in one map, so a later on_operation with the same text
    // replaces the one installed here.
    install_block_operations();
    install_vault_operations();
    install_recovery_operations();
    install_pairing_operations();
    install_account_operations();
}

SyncServer::~SyncServer() {
    {
        // The order matters: first no new stream may open, then held operations and open streams
        // are woken, and the server stops last. Threads would otherwise still be waiting on the
        // condition variables when stop() is called.
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    {
        const std::lock_guard lock(hold_mutex_);
        for (auto& h : holds_) h.released = true;
    }
    hold_cv_.notify_all();
    close_streams();
    cloud_.server().stop();
}

void SyncServer::add_token(std::string token, SyncCaller caller) {
    const std::lock_guard lock(mutex_);
    // Adding a token again replaces its caller.
    tokens_[std::move(token)] = std::move(caller);
}

// The operation is called by graphql() with mutex_ held and has to keep to the methods that do not
// take it. A text already present gets the new operation.
void SyncServer::on_operation(std::string text, GraphqlOperation operation) {
    const std::lock_guard lock(mutex_);
    operations_[std::move(text)] = std::move(operation);
}

// Answers queue up per route, written as route_of writes it, such as "POST /graphql", and each
// serves one request, oldest first. The false flag means that the answer is given without running
// the request.
void SyncServer::script(std::string route, ScriptedAnswer answer) {
    const std::lock_guard lock(mutex_);
    scripts_[std::move(route)].push_back(Script{std::move(answer), false});
}

void SyncServer::delay(std::string route, std::chrono::milliseconds by) {
    ScriptedAnswer wait;
    wait.delay = by;
    const std::lock_guard lock(mutex_);
    // The last flag marks a delay: the request runs as usual and its real answer is sent later.
    scripts_[std::move(route)].push_back(Script{std::move(wait), false, true});
}

void SyncServer::script_after(std::string route, ScriptedAnswer answer) {
    const std::lock_guard lock(mutex_);
    // The true flag lets the request run first and then replaces its answer, so a test can have a
    // change take effect while the client is told something else.
    scripts_[std::move(route)].push_back(Script{std::move(answer), true});
}

std::size_t SyncServer::drop_scripts() {
    const std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // Counted before clearing, so a test can tell how many of its scripts were not used.
    for (const auto& [route, queue] : scripts_) n += queue.size();
    scripts_.clear();
    return n;
}

void SyncServer::fail_graphql(std::string code, std::string message) {
    const std::lock_guard lock(mutex_);
    // Hits the next GraphQL request whatever it asks; several failures are used up in the order
    // given.
    graphql_failures_.emplace_back(std::move(code), std::move(message));
}

void SyncServer::fail_operation(std::string part, std::string code, std::string message) {
    const std::lock_guard lock(mutex_);
    // Waits for a request whose query contains the part, while others pass, and is used up by that
    // one request.
    operation_failures_.push_back({std::move(part), std::move(code), std::move(message)});
}

void SyncServer::hold_operation(std::string part) {
    const std::lock_guard lock(hold_mutex_);
    // One hold catches one request. To hold two requests with the same part, call this twice.
    holds_.push_back(Hold{std::move(part)});
}

void SyncServer::release_operation(const std::string& part) {
    {
        const std::lock_guard lock(hold_mutex_);
        for (auto& h : holds_) {
            // Also marks a hold that no request has reached yet, which disarms it: graphql()
            // passes over released holds.
            if (h.part == part) h.released = true;
        }
    }
    hold_cv_.notify_all();
}

std::size_t SyncServer::held_operations() const {
    const std::lock_guard lock(hold_mutex_);
    // Counts requests that are waiting at this moment and not holds that are merely set, so a test
    // can wait for its request to arrive before it goes on.
    return static_cast<std::size_t>(std::ranges::count_if(holds_, [](const Hold& h) { return h.waiting && !h.released; }));
}

void SyncServer::allow_block_replacement(const std::string& account, const std::string& block_id) {
    // Permits one replacement: announceSyncBlock removes the id when it makes use of it.
    with_account(account, [&](SyncAccount& a) { a.replaceable_blocks.insert(block_id); });
}

void SyncServer::offer_snapshot(const std::string& account, std::size_t index, std::optional<std::uint64_t> seq,
                                std::uint64_t floor) {
    with_account(account, [&](SyncAccount& a) {
        // The index counts registered snapshots from 0 in order of registration; one out of range
        // changes nothing.
        if (index >= a.snapshots.size()) return;
        const KeptSnapshot& kept = a.snapshots[index];
        SyncSnapshot offered = kept.snapshot;
        // Changes the copy that is offered; the kept snapshot retains the sequence number it was
        // registered with.
        if (seq) offered.seq = *seq;
        // Puts the block back, since a later compactVault may have removed it and the offered
        // snapshot would then lead nowhere.
        if (kept.block) a.blocks[offered.blockId] = *kept.block;
        a.snapshot = std::move(offered);
        a.floor = floor;
    });
}

void SyncServer::edit_next_block(BlockEdit edit, std::string other_block) {
    const std::lock_guard lock(mutex_);
    // Each edit is used by one syncBlock query that finds its block, in the order they were added.
    block_edits_.emplace_back(edit, std::move(other_block));
}

// The account is created when it is new. The change runs with mutex_ held, so it must not call a
// method of the server that takes the lock.
void SyncServer::with_account(const std::string& account, const std::function<void(SyncAccount&)>& change) {
    const std::lock_guard lock(mutex_);
    change(accounts_[account]);
}

void SyncServer::put_vault(const std::string& account, SyncVault vault) {
    with_account(account, [&](SyncAccount& a) { a.vault = std::move(vault); });
}

void SyncServer::add_member(const std::string& account, SyncMember member, std::uint32_t epoch,
                            std::string wrapped) {
    with_account(account, [&](SyncAccount& a) {
        // The wrapped key is stored first, because the next line moves the member away and its
        // holderId with it. Keys of other epochs stay.
        a.wrapped[member.holderId][epoch] = SyncWrappedKey{std::move(wrapped), std::nullopt, std::nullopt};
        a.members[member.holderId] = std::move(member);
    });
}

void SyncServer::remove_holder(const std::string& account, const std::string& holder_id) {
    with_account(account, [&](SyncAccount& a) {
        // Both maps are keyed by holder. Leaving the wrapped keys behind would let syncKeys go on
        // answering them to a device that is no member.
        a.members.erase(holder_id);
        a.wrapped.erase(holder_id);
    });
}

void SyncServer::put_block(const std::string& account, const std::string& block_id, std::uint32_t epoch,
                           std::vector<std::string> blobs) {
    StoredBlock block;
    block.epoch = epoch;
    for (auto& blob : blobs) {
        StoredChunk chunk;
        // Size and hash have to be taken before the bytes are moved out below. The block goes in
        // complete, without an announcement or a quota check.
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
    // A copy, so a test can inspect it after the lock is gone.
    return b->second;
}

std::string SyncServer::chunk_url(std::string_view block_id, std::size_t index) const {
    // For block "b1" and index 2 this ends in "/blob/b1/2", the form that blob_address takes
    // apart.
    return base_url() + std::string(kBlobPrefix) + std::string(block_id) + "/" + std::to_string(index);
}

std::optional<SyncServer::Script> SyncServer::take_script(const std::string& route) {
    const std::lock_guard lock(mutex_);
    auto it = scripts_.find(route);
    if (it == scripts_.end() || it->second.empty()) return std::nullopt;
    // Taken off the queue under the lock, so two requests at the same time cannot get the same
    // script.
    Script s = std::move(it->second.front());
    it->second.pop_front();
    return s;
}

std::optional<SyncCaller> SyncServer::caller_of(const LoggedRequest& request) const {
    const auto auth = request.header("Authorization");
    if (!auth || !auth->starts_with("Bearer ")) return std::nullopt;
    const std::lock_guard lock(mutex_);
    // The 7 skips "Bearer ". A token that was not added falls back to default_caller, while a
    // missing or different Authorization header has already given none.
    auto it = tokens_.find(auth->substr(7));
    return it != tokens_.end() ? it->second : default_caller;
}

ScriptedAnswer SyncServer::handle(const LoggedRequest& request, LoggedRequest* owned) {
    const std::string route = route_of(request);
    auto scripted = take_script(route);
    // Answers before the caller or signature is looked at, and no state changes: to the server it
    // is as if the request had not come.
    if (scripted && !scripted->after && !scripted->delay_only) return std::move(scripted->answer);

    ScriptedAnswer answer;
    if (request.target.starts_with(kBlobPrefix)) {
        // Chunk addresses carry their own authority, never the cloud's.
        answer = request.method == "PUT" ? blob_put({}, request, owned) : blob_get({}, request);
    } else {
        // The order sets which refusal a client sees: no caller gives 401 even if the signature is
        // bad as well, and a bad signature gives 403 before any route looks at the request.
        const auto caller = caller_of(request);
        if (!caller) {
            answer = rest_error(401, "UNAUTHENTICATED", "no bearer token");
        } else if (check_signatures && !request_signed(*caller, request)) {
            answer = rest_error(403, "BAD_SIGNATURE", "the request signature does not verify");
        } else if (request.target.starts_with("/graphql")) {
            answer = graphql(*caller, request);
        } else if (request.target.starts_with("/sync/pull")) {
            answer = pull(*caller, request);
        } else if (request.target.starts_with("/sync/push")) {
            answer = push(*caller, request);
        } else {
            answer = events(*caller);
        }
    }
    // The request has been handled by now, so the delay holds back its answer and not its effect.
    if (scripted && scripted->delay_only) {
        answer.delay = scripted->answer.delay;
        return answer;
    }
    // What remains is a script set by script_after: the request has had its effect, and the client
    // gets the scripted answer in place of the real one.
    if (scripted) return std::move(scripted->answer);
    return answer;
}

ScriptedAnswer SyncServer::graphql(const SyncCaller& caller, const LoggedRequest& request) {
    auto envelope = json::parse_value(request.body);
    if (!envelope || !envelope->is_object()) return rest_error(409, "BAD_REQUEST", "the body is no JSON object");
    const auto query = text_of(*envelope, "query");
    const json::Value* variables = envelope->find("variables");
    // Stands in for absent variables, so that operations can search an object without testing for
    // null.
    static const json::Value kNoVariables{json::Object{}};

    if (query) {
        // A held operation waits here, outside the state lock, until released.
        std::unique_lock hold(hold_mutex_);
        // Skips holds that have caught a request, so a second request with the same part takes the
        // next hold or passes if there is none.
        const auto it = std::ranges::find_if(holds_, [&](const Hold& h) {
            return !h.waiting && !h.released && query->find(h.part) != std::string::npos;
        });
        if (it != holds_.end()) {
            it->waiting = true;
            // Copied because the iterator may not survive the wait: the lock is given up
            // meanwhile, and holds_ may grow or shrink.
            const std::string part = it->part;
            // Waits by part and not by the one hold. The last check also succeeds when another
            // waiter with the same part has woken first and erased the released holds.
            hold_cv_.wait(hold, [&] {
                return std::ranges::none_of(holds_, [&](const Hold& h) { return h.part == part && h.waiting && !h.released; });
            });
            std::erase_if(holds_, [&](const Hold& h) { return h.part == part && h.released; });
        }
    }

    // Taken after the wait, so the server serves pulls, pushes and other operations while one is
    // held.
    const std::lock_guard lock(mutex_);
    // Comes before the lookup: the failure also hits a request without a query or with an unknown
    // one, and the operation does not run.
    if (!graphql_failures_.empty()) {
        auto [code, message] = std::move(graphql_failures_.front());
        graphql_failures_.pop_front();
        return json_reply(200, graphql_error_body(code, message));
    }
    if (query) {
        const auto failing = std::ranges::find_if(operation_failures_, [&](const OperationFailure& f) {
            return query->find(f.part) != std::string::npos;
        });
        if (failing != operation_failures_.end()) {
            // The body is built before the erase, which destroys the code and message it is made
            // from.
            json::Value body = graphql_error_body(failing->code, failing->message);
            operation_failures_.erase(failing);
            return json_reply(200, body);
        }
    }
    // The whole query text has to match an installed key. A client that changes as much as a space
    // gets UNKNOWN_OPERATION, which shows that its documents and these tables have drifted apart.
    auto op = query ? operations_.find(*query) : operations_.end();
    if (op == operations_.end()) return json_reply(200, graphql_error_body("UNKNOWN_OPERATION", "unknown operation"));
    GraphqlAnswer result = op->second(*this, caller, variables != nullptr ? *variables : kNoVariables);
    if (result.error) return json_reply(200, graphql_error_body(result.error->first, result.error->second));
    // Raw data is pasted in as text and not parsed, so an answer can carry what a json::Object
    // cannot, such as a repeated key.
    if (result.raw_data) {
        ScriptedAnswer raw;
        raw.headers = {{"Content-Type", "application/json"}};
        raw.body = "{\"data\":" + *result.raw_data + "}";
        return raw;
    }
    json::Object body;
    body.emplace("data", std::move(result.data));
    return json_reply(200, json::Value(std::move(body)));
}

namespace {

// "/blob/<id>/<index>" as its parts.
std::optional<std::pair<std::string, std::size_t>> blob_address(std::string_view target) {
    // The caller must have checked the prefix: handle() sends just such targets to the chunk code.
    target.remove_prefix(kBlobPrefix.size());
    // Splits at the last slash: "/blob/b1/2" gives block "b1" and index 2. No slash, no digits or
    // any other character gives none, which is answered with 404.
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

ScriptedAnswer SyncServer::blob_put(const SyncCaller&, const LoggedRequest& request, LoggedRequest* owned) {
    const auto address = blob_address(request.target);
    if (!address) return rest_error(404, "NOT_FOUND", "no such chunk");
    const std::lock_guard lock(mutex_);
    // A chunk request names no account, so all accounts are searched and the first that has the
    // block with that index gets the bytes.
    for (auto& [name, account] : accounts_) {
        auto b = account.blocks.find(address->first);
        if (b == account.blocks.end() || address->second >= b->second.chunks.size()) continue;
        StoredChunk& chunk = b->second.chunks[address->second];
        // Uses the hash that came with the logged request when there is one, and otherwise hashes
        // the body here.
        const std::string sha = request.body_sha256.empty() ? sha256_hex(request.body) : request.body_sha256;
        // The announcement fixed size and hash, so nothing else can be stored under this address.
        // Sending the same bytes again is accepted.
        if (request.body.size() != chunk.size || sha != chunk.sha256) {
            return rest_error(409, "BAD_CHUNK", "size or hash differ from the announcement");
        }
        // owned is the same request under a non-const pointer, so the move empties request.body
        // too; size and hash had to be checked before.
        if (owned != nullptr) {
            chunk.bytes = std::move(owned->body);
        } else {
            chunk.bytes = request.body;
        }
        return json_reply(200, json::Value(json::Object{}));
    }
    return rest_error(404, "NOT_FOUND", "no such chunk");
}

// Needs mutex_ held by the caller, and the pointer is good for just that long: a later
// announcement or compaction can replace or remove the bytes.
const std::string* SyncServer::stored_chunk_bytes(const std::string& block_id, std::size_t index) const {
    for (const auto& [name, account] : accounts_) {
        auto b = account.blocks.find(block_id);
        if (b == account.blocks.end() || index >= b->second.chunks.size()) continue;
        const auto& bytes = b->second.chunks[index].bytes;
        // Null also for a chunk that is announced but not uploaded, so reading it answers 404 like
        // an unknown one.
        return bytes ? &*bytes : nullptr;
    }
    return nullptr;
}

ScriptedAnswer SyncServer::blob_get(const SyncCaller&, const LoggedRequest& request) {
    const auto address = blob_address(request.target);
    if (!address) return rest_error(404, "NOT_FOUND", "no such chunk");
    const std::lock_guard lock(mutex_);
    const std::string* stored = stored_chunk_bytes(address->first, address->second);
    if (stored == nullptr) return rest_error(404, "NOT_FOUND", "no such chunk");
    // Sent from the stored bytes a piece at a time, each copied out under
    // the lock, rather than from a copy of the whole chunk.
    ScriptedAnswer answer;
    answer.body_size = stored->size();
    // Captures the address and size and not the pointer, since the lock is given up between pieces
    // and the chunk has to be found anew.
    answer.write_body = [this, id = address->first, index = address->second, size = stored->size()](
                            std::size_t offset, std::size_t length, const ScriptedAnswer::BodyWrite& write) {
        // One buffer of 256 KiB for each server thread, reused between pieces. A chunk of 4 MiB
        // takes at least 16 of them.
        thread_local std::vector<char> piece(256 * 1024);
        std::size_t n = 0;
        {
            const std::lock_guard lock(mutex_);
            const std::string* bytes = stored_chunk_bytes(id, index);
            // The size was promised in the head of the answer. If the chunk has gone or has
            // another size by now, the transfer is broken off.
            if (bytes == nullptr || bytes->size() != size) return false;
            n = std::min(length, piece.size());
            std::memcpy(piece.data(), bytes->data() + offset, n);
        }
        // Written after the lock is released, so a slow reader does not block the other requests.
        return write(piece.data(), n);
    };
    return answer;
}

void SyncServer::install_block_operations() {
    operations_["mutation($input: AnnounceBlockInput!) { announceSyncBlock(input: $input) { complete chunks { index "
                "present url } } }"] = [](SyncServer& self, const SyncCaller& caller, const json::Value& variables) {
        SyncAccount& account = self.account_locked(caller.account);
        if (!account.vault) return GraphqlAnswer::fail("NO_VAULT", "no vault");
        const json::Value* input = variables.find("input");
        if (input == nullptr || !input->is_object()) return GraphqlAnswer::fail("BAD_INPUT", "input missing");
        const auto block_id = text_of(*input, "blockId");
        const auto epoch = unsigned_member(*input, "epoch");
        const json::Value* chunks = input->find("chunks");
        if (!block_id || !epoch || chunks == nullptr || chunks->as_array() == nullptr) {
            return GraphqlAnswer::fail("BAD_INPUT", "blockId, epoch and chunks are required");
        }
        // Blocks are accepted for the current epoch alone; after a rotation a device must announce
        // under the new one.
        if (*epoch != account.vault->epoch) return GraphqlAnswer::fail("STALE_EPOCH", "the epoch is not current");
        StoredBlock block;
        block.epoch = static_cast<std::uint32_t>(*epoch);
        const StoredBlock* before = nullptr;
        if (auto it = account.blocks.find(*block_id); it != account.blocks.end()) before = &it->second;
        // A block id names one content: the same chunks again are welcome
        // (a repeated announcement), other chunks are not.
        if (before != nullptr) {
            const json::Array& listed = *chunks->as_array();
            bool same = listed.size() == before->chunks.size();
            for (std::size_t i = 0; same && i < listed.size(); ++i) {
                // The comparisons are between optionals and values, so a listed chunk without a
                // size or hash counts as different.
                same = unsigned_member(listed[i], "size") == before->chunks[i].size &&
                       text_of(listed[i], "sha256") == before->chunks[i].sha256;
            }
            // The permission is looked at just when the content differs, so repeating the same
            // announcement does not use it up.
            if (!same && account.replaceable_blocks.erase(*block_id) == 0) {
                return GraphqlAnswer::fail("BLOCK_EXISTS", "the block id holds other content");
            }
        }
        std::uint64_t added = 0;
        for (const json::Value& c : *chunks->as_array()) {
            const auto size = unsigned_member(c, "size");
            const auto sha = text_of(c, "sha256");
            if (!size || !sha) return GraphqlAnswer::fail("BAD_INPUT", "chunk size and sha256 are required");
            StoredChunk chunk{*size, *sha, std::nullopt};
            const std::size_t i = block.chunks.size();
            // Bytes already uploaded are carried over for a chunk with the same hash at the same
            // position. An upload that broke off thus goes on with the missing chunks.
            if (before != nullptr && i < before->chunks.size() && before->chunks[i].sha256 == *sha) {
                chunk.bytes = before->chunks[i].bytes;
            }
            // Chunks that kept their bytes are in used() already and would otherwise count twice.
            if (!chunk.bytes) added += *size;
            block.chunks.push_back(std::move(chunk));
        }
        // With 80 bytes used, 30 to be added and a quota of 100, 110 is too much and the block is
        // not stored. Reaching the quota exactly is allowed.
        if (account.used() + added > account.vault->quota) return GraphqlAnswer::fail("QUOTA", "quota used up");
        json::Array list;
        for (std::size_t i = 0; i < block.chunks.size(); ++i) {
            json::Object c;
            c.emplace("index", json::unsigned_number(i));
            c.emplace("present", json::Value(block.chunks[i].bytes.has_value()));
            c.emplace("url", json::Value(self.chunk_url(*block_id, i)));
            list.emplace_back(std::move(c));
        }
        // Has to be worked out before the block is moved away below. A block without chunks counts
        // as complete.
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
            const auto id = text_of(variables, "id");
            json::Object data;
            // A missing id is treated like an unknown block: the answer is null and not an error.
            auto it = id ? account.blocks.find(*id) : account.blocks.end();
            if (it == account.blocks.end()) {
                data.emplace("syncBlock", json::Value());
                return GraphqlAnswer::ok(json::Value(std::move(data)));
            }
            json::Array list;
            bool complete = true;
            for (std::size_t i = 0; i < it->second.chunks.size(); ++i) {
                json::Object c;
                c.emplace("index", json::unsigned_number(i));
                c.emplace("present", json::Value(it->second.chunks[i].bytes.has_value()));
                c.emplace("url", json::Value(self.chunk_url(*id, i)));
                complete = complete && it->second.chunks[i].bytes.has_value();
                list.emplace_back(std::move(c));
            }
            // Edits change the list about to be sent and leave the stored block alone. "complete"
            // was worked out before and still tells the true state. An unknown block has returned
            // above, so it uses up no edit.
            if (!self.block_edits_.empty()) {
                auto [edit, other] = std::move(self.block_edits_.front());
                self.block_edits_.pop_front();
                auto url_of = [&](std::size_t i) -> json::Value& { return (*list[i].as_object())["url"]; };
                switch (edit) {
                case BlockEdit::SwapFirstTwo:
                    // Whole entries change places, each with its own index and address, so the
                    // indexes arrive out of order.
                    if (list.size() >= 2) std::swap(list[0], list[1]);
                    break;
                case BlockEdit::FromOtherBlock:
                    // The entry keeps its index while the address leads to the first chunk of the
                    // other block.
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

// ---- log edits ------------------------------------------------------------------------------

void SyncServer::edit_log(const std::string& account, std::uint64_t seq, LogEdit edit, std::string other_key) {
    with_account(account, [&](SyncAccount& a) {
        for (SyncLogEntry& entry : a.log) {
            if (entry["seq"].as_number() == nullptr || entry["seq"].as_number()->u != seq) continue;
            // Flips the lowest bit of one decoded byte and encodes the bytes again, so the text
            // stays valid base64 of the same length and just the content is wrong. A position past
            // the end means the last byte. A member that is absent, empty or no base64 is left
            // alone.
            const auto flip = [&](const char* key, std::size_t at) {
                const std::string* text = entry[key].as_string();
                if (text == nullptr) return;
                auto bytes = from_url64(*text);
                if (!bytes || bytes->empty()) return;
                (*bytes)[std::min(at, bytes->size() - 1)] ^= 0x01;
                entry[key] = json::Value(url64(*bytes));
            };
            switch (edit) {
            case LogEdit::FlipCiphertext: flip("ciphertext", 24); break;
            // The same member as the edit above, at an earlier byte.
            case LogEdit::FlipNonce: flip("ciphertext", 8); break;
            case LogEdit::FlipSignature: flip("signature", 5); break;
            // other_key is given as raw bytes and encoded here, as push does with the real key.
            case LogEdit::SwapDevicePublicKey: entry["devicePublicKey"] = json::Value(url64(other_key)); break;
            case LogEdit::DropDevicePublicKey: entry.erase("devicePublicKey"); break;
            case LogEdit::PadDevicePublicKey:
                if (const std::string* key = entry["devicePublicKey"].as_string()) {
                    // Makes the text padded base64 where the unpadded form is used.
                    entry["devicePublicKey"] = json::Value(*key + "=");
                }
                break;
            case LogEdit::DropBoth:
                entry.erase("ciphertext");
                entry.erase("blockId");
                break;
            case LogEdit::UnknownEpoch: entry["epoch"] = json::unsigned_number(999); break;
            }
        }
    });
}

void SyncServer::drop_entry(const std::string& account, std::uint64_t seq) {
    with_account(account, [&](SyncAccount& a) {
        // head stays as it is, so the sequence numbers seen by a pull show a gap where the entry
        // was.
        std::erase_if(a.log, [&](SyncLogEntry& e) { return e["seq"].as_number() && e["seq"].as_number()->u == seq; });
    });
}

void SyncServer::replay_entry(const std::string& account, std::uint64_t seq) {
    with_account(account, [&](SyncAccount& a) {
        for (SyncLogEntry& e : a.log) {
            if (e["seq"].as_number() && e["seq"].as_number()->u == seq) {
                // A copy with its signature and content unchanged and just a new sequence number:
                // with head at 7, the repeat becomes entry 8.
                SyncLogEntry copy = e;
                copy["seq"] = json::unsigned_number(++a.head);
                a.log.push_back(std::move(copy));
                // Needed right after the append, which may invalidate the iterators of this loop.
                return;
            }
        }
    });
}

void SyncServer::raise_floor_without_snapshot(const std::string& account, std::uint64_t floor) {
    with_account(account, [&](SyncAccount& a) {
        // A pull then reports a floor and a null snapshot, so a client with an older cursor is
        // told of removed entries without being given a replacement for them.
        a.floor = floor;
        a.snapshot.reset();
    });
}

void SyncServer::set_floor(const std::string& account, std::uint64_t floor) {
    // Moves the floor alone; the entries and the snapshot stay as they are.
    with_account(account, [&](SyncAccount& a) { a.floor = floor; });
}

// ---- event streams ----------------------------------------------------------------------------

std::size_t SyncServer::open_streams() const {
    const std::lock_guard lock(mutex_);
    // Closed streams can remain in the list until the next one opens, so they are left out of the
    // count.
    return static_cast<std::size_t>(std::ranges::count_if(streams_, [](const auto& s) { return !s->closed; }));
}

void SyncServer::close_streams() {
    {
        const std::lock_guard lock(mutex_);
        // Marks the streams and wakes them. Each sends the events it still has pending and then
        // ends.
        for (auto& stream : streams_) stream->closed = true;
    }
    streams_cv_.notify_all();
}

void SyncServer::send_event(const std::string& account, const std::string& except_device, std::string block) {
    {
        const std::lock_guard lock(mutex_);
        // The block is sent as given, so it must bring the blank line that ends an event.
        send_event_locked(account, except_device, block);
    }
    streams_cv_.notify_all();
}

// Needs mutex_ held and just queues the block. The caller has to notify streams_cv_ afterwards, or
// the event lies there until something else wakes the streams.
void SyncServer::send_event_locked(const std::string& account, const std::string& except_device,
                                   const std::string& block) {
    for (auto& stream : streams_) {
        if (!stream->closed && stream->account == account && stream->device != except_device) {
            stream->pending.push_back(block);
        }
    }
}

ScriptedAnswer SyncServer::events(const SyncCaller& caller) {
    // Shared between streams_ and the function that sends the events, because the list may drop a
    // closed stream while its thread still reads from it.
    auto stream = std::make_shared<Stream>();
    stream->account = caller.account;
    stream->device = caller.device;
    {
        const std::lock_guard lock(mutex_);
        // Tested under the same lock that sets the flag, so a stream is either refused or already
        // in the list when the destructor closes the streams.
        if (stopping_) return rest_error(503, "STOPPING", "the server stops");
        std::erase_if(streams_, [](const auto& s) { return s->closed; });
        streams_.push_back(stream);
    }
    ScriptedAnswer answer;
    answer.headers = {{"Content-Type", "text/event-stream"}};
    // A first comment so that the head and a first chunk go out at once.
    answer.stream = [this, stream, first = true]() mutable -> std::optional<std::string> {
        if (first) {
            first = false;
            return std::string(": open\n\n");
        }
        std::unique_lock lock(mutex_);
        streams_cv_.wait(lock, [&] { return stream->closed || !stream->pending.empty(); });
        // Pending events are looked at before the end, so those queued before closing still go
        // out.
        if (!stream->pending.empty()) {
            std::string block = std::move(stream->pending.front());
            stream->pending.pop_front();
            return block;
        }
        // Woken with nothing to send means that the stream was closed; an empty result ends the
        // answer.
        return std::nullopt;
    };
    return answer;
}

// ---- pull and push ------------------------------------------------------------------------------

namespace {

bool is_member(const SyncAccount& account, const SyncCaller& caller) { return account.members.contains(caller.device); }

}  // namespace

ScriptedAnswer SyncServer::pull(const SyncCaller& caller, const LoggedRequest& request) {
    const std::uint64_t cursor = query_number(request.target, "cursor").value_or(0);
    // A limit of 0 is raised to 1, since a client that pages through the log would otherwise make
    // no progress.
    const std::uint64_t limit = std::max<std::uint64_t>(1, query_number(request.target, "limit").value_or(500));
    const std::lock_guard lock(mutex_);
    SyncAccount& account = accounts_[caller.account];
    if (!account.vault) return rest_error(404, "NO_VAULT", "no vault");
    if (!is_member(account, caller)) return rest_error(403, "FORBIDDEN", "not a member");
    json::Array entries;
    for (const SyncLogEntry& e : account.log) {
        const json::Number* seq = e.at("seq").as_number();
        // The cursor is the last entry the client has. With entries 1 to 7, cursor 3 and limit 2,
        // entries 4 and 5 go out with head 7, which tells the client that more remain.
        if (seq == nullptr || seq->u <= cursor) continue;
        if (entries.size() == limit) break;
        SyncLogEntry out = e;
        // Removed from the copy that is sent; the log keeps the size.
        out.erase("size");
        entries.emplace_back(std::move(out));
    }
    json::Object body;
    body.emplace("entries", json::Value(std::move(entries)));
    body.emplace("head", json::unsigned_number(account.head));
    body.emplace("floor", json::unsigned_number(account.floor));
    if (account.snapshot) {
        json::Object snap;
        snap.emplace("id", json::Value(account.snapshot->id));
        snap.emplace("seq", json::unsigned_number(account.snapshot->seq));
        snap.emplace("epoch", json::unsigned_number(account.snapshot->epoch));
        snap.emplace("blockId", json::Value(account.snapshot->blockId));
        if (account.snapshot->signature) snap.emplace("signature", json::Value(*account.snapshot->signature));
        if (account.snapshot->devicePublicKey) {
            snap.emplace("devicePublicKey", json::Value(*account.snapshot->devicePublicKey));
        }
        body.emplace("snapshot", json::Value(std::move(snap)));
    } else {
        // Sent as an explicit empty value, so the member is present in each successful pull.
        body.emplace("snapshot", json::Value());
    }
    return json_reply(200, json::Value(std::move(body)));
}

bool SyncServer::request_signed(const SyncCaller& caller, const LoggedRequest& request) const {
    // A caller without a key of its own is the installation known to cloud_, which checks the
    // request itself.
    if (!caller.public_key) return cloud_.verify_request(request);
    // Another process's installation: its own key signs its requests.
    const auto timestamp = request.header("x-dovar-timestamp");
    const auto signature = request.header("x-dovar-signature");
    if (!timestamp || !signature) return false;
    const std::string sha = request.body_sha256.empty() ? sha256_hex(request.body) : request.body_sha256;
    // The signature covers the method, the target with its query, the time and the hash of the
    // body, so a change in one of them makes it fail.
    return verify_ed25519(*caller.public_key,
                          "dovar-request\n" + *timestamp + "\n" + request.method + "\n" + request.target + "\n" + sha,
                          *signature);
}

bool SyncServer::verify_entry(const SyncCaller& caller, const std::string& text, const std::string& signature) const {
    // With checking switched off, entries pass without a look at their signature, as requests do
    // in handle().
    if (!check_signatures) return true;
    if (caller.public_key) return verify_ed25519(*caller.public_key, text, signature);
    return cloud_.verify(text, signature);
}

ScriptedAnswer SyncServer::push(const SyncCaller& caller, const LoggedRequest& request) {
    auto body = json::parse_value(request.body);
    const json::Value* entries = body ? body->find("entries") : nullptr;
    if (entries == nullptr || entries->as_array() == nullptr) return rest_error(409, "BAD_REQUEST", "entries missing");
    std::string device_key;
    // The key of the pushing device is settled before the lock and stored with each entry, so that
    // readers can check the signature.
    if (caller.public_key) {
        device_key = *caller.public_key;
    } else if (auto key = cloud_.public_key()) {
        device_key.assign(key->begin(), key->end());
    }

    std::string event;
    std::uint64_t head = 0;
    {
        const std::lock_guard lock(mutex_);
        SyncAccount& account = accounts_[caller.account];
        if (!account.vault) return rest_error(404, "NO_VAULT", "no vault");
        if (!is_member(account, caller)) return rest_error(403, "FORBIDDEN", "not a member");
        std::uint64_t added = 0;
        // The first pass just checks. Nothing is stored until the whole batch has passed, so one
        // bad entry leaves the log as it was.
        for (const json::Value& e : *entries->as_array()) {
            const auto id = text_of(e, "id");
            const auto epoch = unsigned_member(e, "epoch");
            const auto signature = text_of(e, "signature");
            const auto ciphertext = text_of(e, "ciphertext");
            const auto block_id = text_of(e, "blockId");
            // An entry carries its value either inline or as a block. The comparison is true when
            // both or neither are present, and both cases are refused.
            if (!id || !epoch || !signature || ciphertext.has_value() == block_id.has_value()) {
                return rest_error(409, "BAD_REQUEST", "an entry lacks id, epoch, signature or its value");
            }
            if (*epoch != account.vault->epoch) return rest_error(409, "STALE_EPOCH", "the epoch is not current");
            std::string signed_bytes;
            if (ciphertext) {
                auto record = from_url64(*ciphertext);
                if (!record) return rest_error(409, "BAD_REQUEST", "ciphertext is no base64");
                signed_bytes = std::move(*record);
                // Counts the decoded bytes. Block entries add nothing, since the chunks of a block
                // are already part of used().
                added += signed_bytes.size();
            } else {
                // The chunks have to be uploaded before the entry is pushed, or another device
                // would pull an entry whose block it cannot read.
                auto b = account.blocks.find(*block_id);
                if (b == account.blocks.end() ||
                    !std::ranges::all_of(b->second.chunks, [](const StoredChunk& c) { return c.bytes.has_value(); })) {
                    return rest_error(409, "INCOMPLETE_BLOCK", "the block is not complete");
                }
                // For a block entry the marker and the id are hashed in place of the content.
                signed_bytes = std::string(sync::labels::kBlockMarker) + *block_id;
            }
            // Vault id, entry id and epoch are part of the signed text, so a signature does not
            // hold for another vault, entry or epoch.
            const std::string text = std::string(sync::labels::kPushEntryLine) + account.vault->id + "\n" + *id +
                                     "\n" + std::to_string(*epoch) + "\n" + sha256_hex(signed_bytes);
            if (!verify_entry(caller, text, *signature)) {
                return rest_error(409, "BAD_SIGNATURE", "an entry signature does not verify");
            }
        }
        if (account.used() + added > account.vault->quota) return rest_error(507, "QUOTA", "quota used up");
        for (const json::Value& e : *entries->as_array()) {
            SyncLogEntry entry;
            // Numbers are given out in the order of the batch: with head at 7, two entries become
            // 8 and 9, and head ends at 9.
            entry.emplace("seq", json::unsigned_number(++account.head));
            // Just these members are taken over. A sequence number or device key sent by the
            // client is ignored, as the server sets both.
            for (const char* key : {"id", "epoch", "ciphertext", "blockId", "signature", "blockSignature", "size"}) {
                if (const json::Value* v = e.find(key)) entry.emplace(key, *v);
            }
            entry.emplace("devicePublicKey", json::Value(url64(device_key)));
            account.log.push_back(std::move(entry));
        }
        account.inline_bytes += added;
        head = account.head;
        // Tells the other devices the new head and no content; they fetch the entries with a pull.
        // An empty batch sends the unchanged head.
        event = "event: sync\ndata: {\"head\":" + std::to_string(head) + "}\n\n";
        send_event_locked(caller.account, caller.device, event);
    }
    // After the lock is released, so the woken streams can take it at once.
    streams_cv_.notify_all();
    json::Object answer;
    answer.emplace("head", json::unsigned_number(head));
    return json_reply(200, json::Value(std::move(answer)));
}

// ---- vault operations ------------------------------------------------------------------------------

namespace {

// One form for own keys, chain links and recovery keys. Salt and params are sent in each case,
// empty where the holder has none.
json::Value holder_entry(const std::string& holder_id, std::uint32_t epoch, const SyncWrappedKey& key,
                         const std::string& public_key) {
    json::Object o;
    o.emplace("holderId", json::Value(holder_id));
    o.emplace("epoch", json::unsigned_number(epoch));
    o.emplace("wrapped", json::Value(key.wrapped));
    o.emplace("publicKey", json::Value(public_key));
    o.emplace("salt", opt_text(key.salt));
    o.emplace("params", opt_text(key.params));
    return json::Value(std::move(o));
}

json::Value data_of(std::string_view name, json::Value value) {
    json::Object data;
    data.emplace(std::string(name), std::move(value));
    return json::Value(std::move(data));
}

// A holder object of an input: kind, id, public key, wrapped key (and for
// the recovery holder its salt and parameters).
std::optional<std::pair<SyncMember, SyncWrappedKey>> holder_of(const json::Value& v) {
    auto kind = text_of(v, "holderKind");
    auto id = text_of(v, "holderId");
    auto key = text_of(v, "publicKey");
    auto wrapped = text_of(v, "wrapped");
    // These four are required; name, salt and params may be missing and are passed on as absent.
    if (!kind || !id || !key || !wrapped) return std::nullopt;
    SyncMember member{*kind, *id, *key, text_of(v, "name"), std::nullopt};
    return std::pair{std::move(member), SyncWrappedKey{*wrapped, text_of(v, "salt"), text_of(v, "params")}};
}

}  // namespace

void SyncServer::install_vault_operations() {
    operations_["{ syncKeys { vault { id epoch keyId headSeq floorSeq rotateRequested usedBytes quotaBytes } keys { "
                "holderId epoch wrapped publicKey salt params } chain { holderId epoch wrapped publicKey salt params } "
                "recovery { holderId epoch wrapped publicKey salt params } } }"] =
        [](SyncServer& self, const SyncCaller& caller, const json::Value&) {
            SyncAccount& a = self.account_locked(caller.account);
            if (!a.vault) return GraphqlAnswer::fail("NO_VAULT", "no vault");
            // A device outside the vault sees it with no key of its own.
            auto member = a.members.find(caller.device);
            // An outsider gets the vault data with an empty own key in place of an error.
            const std::string own_key = member == a.members.end() ? "" : member->second.publicKey;
            json::Object vault;
            vault.emplace("id", json::Value(a.vault->id));
            vault.emplace("epoch", json::unsigned_number(a.vault->epoch));
            vault.emplace("keyId", json::Value(a.vault->keyId));
            vault.emplace("headSeq", json::unsigned_number(a.head));
            vault.emplace("floorSeq", json::unsigned_number(a.floor));
            vault.emplace("rotateRequested", json::Value(a.vault->rotateRequested));
            vault.emplace("usedBytes", json::unsigned_number(a.used()));
            vault.emplace("quotaBytes", json::unsigned_number(a.vault->quota));
            json::Array keys, chain, recovery;
            if (auto own = a.wrapped.find(caller.device); own != a.wrapped.end()) {
                // All epochs the device holds a key for, so it can also open entries written
                // before the last rotation.
                for (const auto& [epoch, key] : own->second) {
                    keys.push_back(holder_entry(caller.device, epoch, key, own_key));
                }
            }
            // The chain links are keyed by the epoch that a rotation led to and are sent under the
            // holder id "chain".
            for (const auto& [epoch, link] : a.chain) {
                chain.push_back(holder_entry("chain", epoch, SyncWrappedKey{link, {}, {}}, ""));
            }
            // A list set by the test replaces the real recovery keys: this loop runs over it, and
            // the next one then skips each member.
            for (const auto& e : a.recovery_list.value_or(std::vector<RecoveryListEntry>{})) {
                recovery.push_back(holder_entry("recovery", e.epoch, SyncWrappedKey{e.wrapped, e.salt, e.params},
                                                e.publicKey));
            }
            for (const auto& [holder, m] : a.members) {
                if (m.holderKind != "recovery" || a.recovery_list) continue;
                for (const auto& [epoch, key] : a.wrapped[holder]) {
                    recovery.push_back(holder_entry(holder, epoch, key, m.publicKey));
                }
            }
            json::Object answer;
            answer.emplace("vault", json::Value(std::move(vault)));
            answer.emplace("keys", json::Value(std::move(keys)));
            answer.emplace("chain", json::Value(std::move(chain)));
            answer.emplace("recovery", json::Value(std::move(recovery)));
            return GraphqlAnswer::ok(data_of("syncKeys", json::Value(std::move(answer))));
        };

    operations_["mutation($input: CreateVaultInput!) { createVault(input: $input) { id } }"] =
        [](SyncServer& self, const SyncCaller& caller, const json::Value& variables) {
            SyncAccount& a = self.account_locked(caller.account);
            // One vault for each account: a second device gets VAULT_EXISTS and has to join or
            // pair.
            if (a.vault) return GraphqlAnswer::fail("VAULT_EXISTS", "the account has a vault");
            const json::Value* input = variables.find("input");
            const auto id = input ? text_of(*input, "vaultId") : std::nullopt;
            const auto key_id = input ? text_of(*input, "keyId") : std::nullopt;
            const json::Value* device = input ? input->find("device") : nullptr;
            const json::Value* recovery = input ? input->find("recovery") : nullptr;
            auto d = device ? holder_of(*device) : std::nullopt;
            auto r = recovery ? holder_of(*recovery) : std::nullopt;
            if (!id || !key_id || !d || !r) return GraphqlAnswer::fail("BAD_INPUT", "vaultId, keyId, device, recovery");
            // A new vault starts at epoch 1 with the largest possible quota; a test that needs a
            // limit sets it through put_vault.
            a.vault = SyncVault{*id, 1, *key_id, false, UINT64_MAX};
            for (auto* holder : {&*d, &*r}) {
                // The epoch here has to be the one given to the vault above, or the two first
                // holders would have no key for it.
                a.wrapped[holder->first.holderId][1] = holder->second;
                a.members[holder->first.holderId] = holder->first;
            }
            json::Object answer;
            answer.emplace("id", json::Value(*id));
            return GraphqlAnswer::ok(data_of("createVault", json::Value(std::move(answer))));
        };

    operations_["{ syncMembers { holderKind holderId publicKey name lastSeenAt current } }"] =
        [](SyncServer& self, const SyncCaller& caller, const json::Value&) {
            SyncAccount& a = self.account_locked(caller.account);
            if (!a.vault) return GraphqlAnswer::fail("NO_VAULT", "no vault");
            if (!a.members.contains(caller.device)) return GraphqlAnswer::fail("FORBIDDEN", "not a member");
            json::Array list;
            for (const auto& [holder, m] : a.members) {
                json::Object o;
                o.emplace("holderKind", json::Value(m.holderKind));
                o.emplace("holderId", json::Value(m.holderId));
                o.emplace("publicKey", json::Value(m.publicKey));
                o.emplace("name", opt_text(m.name));
                o.emplace("lastSeenAt", opt_text(m.lastSeenAt));
                // Besides the id the kind has to match, so a member of kind "browser" is not
                // marked as current.
                o.emplace("current", json::Value(m.holderKind == "device" && holder == caller.device));
                list.emplace_back(std::move(o));
            }
            return GraphqlAnswer::ok(data_of("syncMembers", json::Value(std::move(list))));
        };

    operations_["mutation($input: RotateVaultInput!) { rotateVault(input: $input) { epoch } }"] =
        [](SyncServer& self, const SyncCaller& caller, const json::Value& variables) {
            SyncAccount& a = self.account_locked(caller.account);
            if (!a.vault) return GraphqlAnswer::fail("NO_VAULT", "no vault");
            if (!a.members.contains(caller.device)) return GraphqlAnswer::fail("FORBIDDEN", "not a member");
            const json::Value* input = variables.find("input");
            const auto from = input ? unsigned_member(*input, "fromEpoch") : std::nullopt;
            const auto key_id = input ? text_of(*input, "keyId") : std::nullopt;
            const auto link = input ? text_of(*input, "chain") : std::nullopt;
            const json::Value* keys = input ? input->find("keys") : nullptr;
            const json::Value* remove = input ? input->find("remove") : nullptr;
            if (!from || !key_id || !link || !keys || !keys->as_array() || !remove || !remove->as_array()) {
                return GraphqlAnswer::fail("BAD_INPUT", "fromEpoch, keyId, keys, chain, remove");
            }
            // Lets one of two simultaneous rotations win: both start from epoch 4, the first makes
            // it 5, and the second still names 4 and is refused.
            if (*from != a.vault->epoch) return GraphqlAnswer::fail("STALE_EPOCH", "the epoch moved on");
            const std::uint32_t next = a.vault->epoch + 1;
            for (const json::Value& k : *keys->as_array()) {
                auto holder = holder_of(k);
                if (!holder) return GraphqlAnswer::fail("BAD_INPUT", "a key entry is incomplete");
                // Stored under the next epoch beside the earlier keys. A holder that stays but is
                // missing from the list is left without a key for the new epoch.
                a.wrapped[holder->first.holderId][next] = holder->second;
            }
            // Comes after the keys, so a holder named in both lists ends up removed.
            for (const json::Value& r : *remove->as_array()) {
                if (auto id = text_of(r, "holderId")) {
                    a.members.erase(*id);
                    a.wrapped.erase(*id);
                }
            }
            a.chain[next] = *link;
            a.vault->epoch = next;
            a.vault->keyId = *key_id;
            // The rotation answers the request for one, so syncKeys stops asking for it.
            a.vault->rotateRequested = false;
            json::Object answer;
            answer.emplace("epoch", json::unsigned_number(next));
            return GraphqlAnswer::ok(data_of("rotateVault", json::Value(std::move(answer))));
        };

    operations_["mutation($input: SnapshotInput!) { registerSnapshot(input: $input) { id seq epoch blockId } }"] =
        [](SyncServer& self, const SyncCaller& caller, const json::Value& variables) {
            SyncAccount& a = self.account_locked(caller.account);
            if (!a.vault) return GraphqlAnswer::fail("NO_VAULT", "no vault");
            if (!a.members.contains(caller.device)) return GraphqlAnswer::fail("FORBIDDEN", "not a member");
            const json::Value* input = variables.find("input");
            const auto seq = input ? unsigned_member(*input, "seq") : std::nullopt;
            const auto epoch = input ? unsigned_member(*input, "epoch") : std::nullopt;
            const auto block_id = input ? text_of(*input, "blockId") : std::nullopt;
            if (!seq || !epoch || !block_id) return GraphqlAnswer::fail("BAD_INPUT", "seq, epoch, blockId");
            // The block has to be announced first; whether its chunks have arrived is not looked
            // at here.
            if (!a.blocks.contains(*block_id)) return GraphqlAnswer::fail("NOT_FOUND", "no such block");
            std::string device_key;
            if (caller.public_key) {
                device_key = *caller.public_key;
            } else if (auto key = self.cloud().public_key()) {
                device_key.assign(key->begin(), key->end());
            }
            // The registering device's key goes out with its signature, as an entry's does.
            const auto signature = text_of(*input, "signature");
            // The counter belongs to the server and not to the account, so ids do not repeat
            // between accounts: "snapshot-1" may go to one and "snapshot-2" to another.
            a.snapshot = SyncSnapshot{"snapshot-" + std::to_string(++self.snapshots_made_), *seq,
                                      static_cast<std::uint32_t>(*epoch), *block_id, signature,
                                      signature ? std::optional(url64(device_key)) : std::nullopt};
            // Keeps the block along with the snapshot, so that offer_snapshot can bring it back
            // after a newer snapshot and a compaction have removed it.
            a.snapshots.push_back(KeptSnapshot{*a.snapshot, a.blocks[*block_id]});
            json::Object answer;
            answer.emplace("id", json::Value(a.snapshot->id));
            answer.emplace("seq", json::unsigned_number(a.snapshot->seq));
            answer.emplace("epoch", json::unsigned_number(a.snapshot->epoch));
            answer.emplace("blockId", json::Value(a.snapshot->blockId));
            return GraphqlAnswer::ok(data_of("registerSnapshot", json::Value(std::move(answer))));
        };

    operations_["mutation($id: ID!) { compactVault(snapshotId: $id) { removedEntries removedBlocks } }"] =
        [](SyncServer& self, const SyncCaller& caller, const json::Value& variables) {
            SyncAccount& a = self.account_locked(caller.account);
            if (!a.vault) return GraphqlAnswer::fail("NO_VAULT", "no vault");
            if (!a.members.contains(caller.device)) return GraphqlAnswer::fail("FORBIDDEN", "not a member");
            const auto id = text_of(variables, "id");
            // Just the current snapshot can be compacted to; an id from before a newer
            // registration is refused.
            if (!id || !a.snapshot || a.snapshot->id != *id) return GraphqlAnswer::fail("NOT_FOUND", "no such snapshot");
            const std::uint64_t covered = a.snapshot->seq;
            const std::size_t before = a.log.size();
            // With the snapshot at 5 and entries 3 to 8 in the log, entries 3, 4 and 5 go and
            // removedEntries is 3.
            std::erase_if(a.log, [&](SyncLogEntry& e) { return e["seq"].as_number()->u <= covered; });
            const std::size_t removed_entries = before - a.log.size();
            // The floor does not go back, even when the snapshot is older than an earlier floor.
            a.floor = std::max(a.floor, covered);
            // Starts with the snapshot's own block and adds those of the remaining entries, so it
            // has to be collected after the log was cut.
            std::set<std::string> referenced{a.snapshot->blockId};
            for (SyncLogEntry& e : a.log) {
                if (const std::string* b = e["blockId"].as_string()) referenced.insert(*b);
            }
            const std::size_t blocks_before = a.blocks.size();
            // What neither the snapshot nor a remaining entry names is removed, including blocks
            // announced but not yet pushed; their devices have to announce them again.
            std::erase_if(a.blocks, [&](const auto& b) { return !referenced.contains(b.first); });
            json::Object answer;
            answer.emplace("removedEntries", json::unsigned_number(removed_entries));
            answer.emplace("removedBlocks", json::unsigned_number(blocks_before - a.blocks.size()));
            return GraphqlAnswer::ok(data_of("compactVault", json::Value(std::move(answer))));
        };
}

}  // namespace dovar::test_support
