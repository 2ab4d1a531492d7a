// Object data kept outside the database.
//
// Each blob is one file in "{dir}/objects", named by a random 32-hex-digit
// id: no bucket or key text ever becomes part of a path. A blob is written to
// "{dir}/tmp" first, flushed to disk when the store is durable, and renamed
// into place, so a crash leaves either nothing or a whole file. The database
// row that names a blob is the only reference to it: callers write the blob
// before their transaction, remove it again when the transaction fails, and
// remove a replaced blob only after their transaction has committed.
// `sweep` deletes temporary files and blobs no row names (start-up).
//
// A file system without room is the store's full disk: a write that fails
// for space, or one made while the database refuses new data
// (`room`), is "storage error: database or disk is full".
//
// Thread-safe: every call works on its own file.
#pragma once

#include "core/error.h"
#include "core/file_body.h"
#include "core/write_back_room.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velk::s3 {

class BlobStore {
public:
    // `room`, when given, tells whether data may be added now
    // (core::store::ServiceDb::has_room). `Made::at_first_write` leaves
    // `dir` and its directories to the first write, which makes them
    // owner-only: for a new store, which has nothing to read or sweep
    // before then.
    enum class Made { now, at_first_write };
    static core::Result<std::unique_ptr<BlobStore>> open(const std::filesystem::path& dir, bool durable,
                                                         std::function<bool()> room = {}, Made made = Made::now);

    // Writes `pieces` (concatenated) as a new blob; its name.
    core::Result<std::string> write(const std::vector<std::string_view>& pieces);
    core::Result<std::string> write(std::string_view data) { return write(std::vector<std::string_view>{data}); }
    // What a joined blob is made of, in order: `bytes` when `blob` is empty,
    // else the first `length` bytes of the blob named `blob`.
    struct Source {
        std::string_view bytes{};
        std::string_view blob{};
        std::int64_t length = 0;
    };
    // Writes `sources` (concatenated) as a new blob, copying blobs file to
    // file: the memory used does not grow with their size. A source blob
    // shorter than its length is an error.
    core::Result<std::string> write_joined(const std::vector<Source>& sources);
    // Takes `body`'s file as a new blob, moved into place rather than copied
    // where it is on the same file system; its name.
    core::Result<std::string> adopt(core::SpooledBody& body);
    // `length` bytes from `offset` (the rest of the file when it is shorter).
    core::Result<std::string> read(std::string_view name, std::int64_t offset, std::int64_t length) const;
    // The blob opened for reading in pieces; its bytes stay readable while
    // the handle lives, also once the blob is removed.
    core::Result<std::shared_ptr<const core::ReadOnlyFile>> open_read(std::string_view name) const;
    // Best effort: a missing file is not an error.
    void remove(std::string_view name) const;
    void remove_all(const std::vector<std::string>& names) const;
    // Removes every temporary file and every blob for which `referenced` is
    // false; the count of files removed.
    std::size_t sweep(const std::function<bool(std::string_view)>& referenced) const;

    // A name this store could have made (32 lower-case hex digits).
    static bool valid_name(std::string_view name);

private:
    BlobStore(std::filesystem::path dir, bool durable, std::function<bool()> room)
        : dir_(std::move(dir)), durable_(durable), room_(std::move(room)) {}
    std::filesystem::path path_of(std::string_view name) const;
    // Makes the directories once, before the first file is written there.
    core::Result<void> make_dirs();
    // Creates a temporary file, has `fill` write it (false and errno on
    // failure) and moves it into place as a new blob; its name.
    core::Result<std::string> write_with(const std::function<bool(int fd)>& fill);

    std::filesystem::path dir_;
    bool durable_;
    std::function<bool()> room_;
    std::atomic<bool> made_{false};
    std::mutex make_mu_;
    // On FUSE, what a write that grows an object file takes first
    // (core/write_back_room.h); set with the directories.
    std::shared_ptr<core::store::WriteBackRoom> disk_room_;
};

}  // namespace velk::s3
