#pragma once
// The user's labels: the sealed label file "vorgaenge/labels.bin" and the one
// operation that attaches labels to recordings and detaches them.

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/library/scope.hpp"

namespace dovar {

// Objects by key, or positional arrays whose colour may be missing.
constexpr auto json_record(std::type_identity<Label>) {
    using namespace json;
    return record("Label", field("id", &Label::id), field("name", &Label::name),
                  field("color", &Label::color, defaulted));
}

// "vorgaenge/labels.bin" in the data folder.
std::filesystem::path labels_path();

// Appends {"id","name","color"}.
template <class Out>
void write_label_json(const Label& label, Out& out) {
    json::Writer<Out> w(out);
    w.begin_object();
    w.key("id");
    w.string(label.id);
    w.key("name");
    w.string(label.name);
    w.key("color");
    w.string(label.color);
    w.end_object();
}

// "[" objects "]"; the plaintext of the label file.
std::string write_labels_json(std::span<const Label> labels);
// Objects in any key order or positional arrays of two or three; E-APP-03 otherwise.
Result<std::vector<Label>> read_labels_json(std::string_view text);

// In file order; empty when there is no regular file. Takes no lock.
Result<std::vector<Label>> load_labels();
// The whole file. Callers hold folder_store_lock; modify_labels records the
// sync change once the lock is free.
Status save_labels(std::span<const Label> labels);

using LabelChange = std::function<Result<ListChange>(std::vector<Label>&)>;
// Under folder_store_lock: load, change, save (when asked); the sync change
// after the lock is released.
Status modify_labels(const LabelChange& change);

// For each recording: keep its labels that still exist and are not removed,
// then append each existing label of `add` not yet on it. The label file's
// error comes before any change; then the first error of a recording.
Status edit_vorgang_labels(std::span<const std::string> ids, std::span<const std::string> add,
                           std::span<const std::string> remove);

}  // namespace dovar
