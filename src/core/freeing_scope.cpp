#include "core/freeing_scope.h"

#include "core/suspension.h"

namespace velk::core::store {

namespace {

struct ThreadScope {
    bool frees = false;
    const ServiceDb* db = nullptr;  // the database that claimed it
};
thread_local ThreadScope t_scope;

// A call suspended on an I/O thread takes its scope with it.
const core::CallLocalRegistration follows_scope{{
    [](core::CallLocalValue& v) {
        v.p = const_cast<ServiceDb*>(t_scope.db);
        v.n = t_scope.frees ? 1 : 0;
        t_scope = ThreadScope{};
    },
    [](const core::CallLocalValue& v) { t_scope = ThreadScope{v.n != 0, static_cast<const ServiceDb*>(v.p)}; },
}};

}  // namespace

FreeingScope::FreeingScope(bool frees) noexcept : saved_frees_(t_scope.frees), saved_db_(t_scope.db) {
    t_scope = ThreadScope{frees, nullptr};
}

FreeingScope::~FreeingScope() { t_scope = ThreadScope{saved_frees_, saved_db_}; }

bool FreeingScope::claims(const ServiceDb& db) noexcept {
    if (!t_scope.frees) return false;
    if (!t_scope.db) t_scope.db = &db;
    return t_scope.db == &db;
}

}  // namespace velk::core::store
