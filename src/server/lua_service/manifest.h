// The bundle's manifest.json: which services it holds, their scripts, wire
// protocol and model. Read and checked whole at start-up; the first defect
// refuses the bundle ("invalid Lua bundle manifest: {why}").
#pragma once

#include "core/error.h"
#include "server/lua_service/bundle.h"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

namespace velk::server::lua_service {

// A model-driven protocol ("query" or "rest-json") and its parsed service
// model.
struct ServiceModel {
    std::string protocol;
    boost::json::value document;
};

struct ServiceSpec {
    std::string name;
    std::string target_prefix;       // json protocol; empty for model protocols
    std::string json_version;        // "1.0" or "1.1"; "1.1" for model protocols
    std::string script;
    std::optional<std::string> common;
    std::optional<ServiceModel> model;  // none: the json protocol
};

// The manifest of `bundle` checked, and the models it names read.
core::Result<std::vector<ServiceSpec>> read_manifest(const Bundle& bundle);

}  // namespace velk::server::lua_service
