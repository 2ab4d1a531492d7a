// Tag sets in XML: the Tagging request body and the TagSet answers.
#pragma once

#include "core/error.h"
#include "services/s3/rules.h"

#include <optional>
#include <string>
#include <string_view>

namespace velk::s3 {

// <Tagging><TagSet><Tag><Key/><Value/></Tag>…</TagSet></Tagging>; a Tag
// without Key or Value is 400 MissingParameter naming it.
core::Result<TagSet> read_tagging(std::string_view body);
// The answer document: the TagSet wrapper is always written, even when
// empty (clients read it unconditionally).
std::string write_tagging(std::string_view root, const TagSet& tags);

}  // namespace velk::s3
