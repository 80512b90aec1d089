#include "objects_internal.h"

namespace dovar::sync {

// Knowledge sources travel as packs spanning the ingest, graph, vector and
// search stores; not handled on this device yet.
Result<LocalObject> read_knowledge_source_object(std::string_view) { return fail(ErrorCode::E_APP_01); }

Status write_knowledge_source(std::string_view, std::optional<json::Value>) { return fail(ErrorCode::E_APP_01); }

}  // namespace dovar::sync
