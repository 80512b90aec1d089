#pragma once
// The JSON codec in one include: value tree, pull readers, records, writer.

#include "dovar/common/json_reader.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/common/json_writer.hpp"
