// The declaration that the operation a thread runs only removes data, so
// that its transactions still run while the disk is full (store.h,
// SpaceReserve). Kept apart from the store so that the operation tables can
// open one without the store's header.
#pragma once

namespace velk::core::store {

class ServiceDb;

// Marks the operation the calling thread runs while the scope lives as one
// that only removes data: the transactions it opens on one database (the
// first it opens one on, its own service's) run as freeing transactions
// (ServiceDb::with_freeing_transaction), so that it still works while the
// disk is full. Transactions on any other database, such as an in-process
// call into another service, stay plain. A scope made with `frees` false
// suspends an enclosing one while it lives (an operation of another service
// called in process declares its own). Per thread; scopes nest.
class FreeingScope {
public:
    explicit FreeingScope(bool frees = true) noexcept;
    ~FreeingScope();
    FreeingScope(const FreeingScope&) = delete;
    FreeingScope& operator=(const FreeingScope&) = delete;

    // Whether a transaction on `db` opened now by this thread is a freeing
    // one; the first database asked about claims the scope.
    static bool claims(const ServiceDb& db) noexcept;

private:
    bool saved_frees_;
    const ServiceDb* saved_db_;
};

}  // namespace velk::core::store
