#include "core/freeing_scope.h"

namespace velk::core::store {

namespace {

struct ThreadScope {
    bool frees = false;
    const ServiceDb* db = nullptr;  // the database that claimed it
};
thread_local ThreadScope t_scope;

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
