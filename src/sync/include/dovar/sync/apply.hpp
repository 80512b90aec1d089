#pragma once
// Bringing one local object up to date with a payload another device wrote:
// the clock advances past the sender's, a sealed part is opened or kept, and
// the fields are merged one by one against the object's shadow and against
// any local change not pushed yet. Where both devices changed a recording's
// text or segments, the losing value is kept as a conflict.
//
// Locks are taken one after another, never two at once: clock, journal,
// shadow store (held from reading the shadow until its file is written),
// sync state for each conflict; the stores' own locks only after all these.

#include <functional>
#include <optional>
#include <string_view>

#include "dovar/common/error.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/storage/sync_hook.hpp"
#include "dovar/sync/crypto/sealed.hpp"
#include "dovar/sync/payload.hpp"

namespace dovar::sync {

// `folders` may be null (no folder keys). On success everything changed has
// been written. When conflicts or the local write fail, the object's shadow
// is put back as it was before the call, so that the payload applies again.
// `former` holds keys the shared folders had before (may be null too).
Status apply_remote_payload(const FolderKeys* folders, Payload payload, const FormerFolderKeys* former = nullptr);

namespace testing {
using LocalObjectWriter = std::function<Status(storage::ObjectKind, std::string_view, std::optional<json::Value>)>;
// Replaces write_local_object for the apply; empty restores it.
void set_apply_local_writer(LocalObjectWriter writer);
// Called between the merge (conflicts saved) and the local write, on every
// try; empty removes it.
using BeforeLocalWrite = std::function<void(storage::ObjectKind, std::string_view)>;
void set_apply_before_write(BeforeLocalWrite hook);
}  // namespace testing

}  // namespace dovar::sync
