// Small file-system helpers whose behaviour differs between operating
// systems. Everything that needs an OS-specific call goes through here, so
// the rest of the code base stays portable.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace velk::core::platform {

// Creates `dir` and every missing parent. Each directory this call creates is
// readable, writable and searchable by the owner only; directories that
// already exist are left as they are (the operator may have chosen them).
std::error_code create_private_directories(const std::filesystem::path& dir);

// Whether `dir` can be read, written or searched by anyone but its owner
// (false where the operating system has no such notion, or on error).
bool open_to_others(const std::filesystem::path& dir);

// Makes sure `file` is a regular file readable and writable by its owner
// only: creates it empty if missing, and otherwise restricts its mode. The
// file is opened without following a symbolic link (refused with
// std::errc::too_many_symbolic_link_levels) and its mode set on that open
// descriptor, so a link planted in its place cannot redirect the change.
// Used before a library opens the file itself with wider default
// permissions.
std::error_code create_private_file(const std::filesystem::path& file);

// Opens `file` for writing from its start, emptied; created readable and
// writable by its owner only. An existing regular file is restricted to its
// owner as well (on the open descriptor). Null with `ec` set on failure.
std::FILE* open_private_for_writing(const std::filesystem::path& file, std::error_code& ec);
// The same, keeping what the file holds: what is written goes after it.
std::FILE* open_private_for_appending(const std::filesystem::path& file, std::error_code& ec);
// An existing file, to write over its bytes from its start, keeping its
// size; never created.
std::FILE* open_private_for_updating(const std::filesystem::path& file, std::error_code& ec);

// Whether `dir` is a directory of the current user that a file may be
// written into without another user redirecting it: not a symbolic link,
// and owned by the effective user. An error names what is wrong
// (std::errc::too_many_symbolic_link_levels for a link,
// std::errc::permission_denied for a directory of another owner).
std::error_code check_own_directory(const std::filesystem::path& dir);

// Creates `file` new, readable and writable by its owner only, and opens it
// for writing. Fails (std::errc::file_exists) when anything is already there,
// a symbolic link included, so nothing planted in its place is written.
std::FILE* create_new_private_file(const std::filesystem::path& file, std::error_code& ec);

// An exclusive advisory lock on a file, held until the object is destroyed
// or the process ends (however it ends). Locks of other processes on the
// same file, and of other FileLock objects in this one, exclude it.
class FileLock {
public:
    FileLock() = default;
    ~FileLock();
    FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = invalid; }
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Creates `file` owner-only if missing (never through a symbolic link)
    // and takes the lock without waiting. std::errc::resource_unavailable_try_again
    // when someone else holds it.
    static std::error_code acquire(const std::filesystem::path& file, FileLock& out);

    bool held() const { return handle_ != invalid; }

private:
    static constexpr std::intptr_t invalid = -1;
    std::intptr_t handle_ = invalid;
};

// Lets the memory allocator grow and keep its heaps in large steps. Services
// that keep their databases in memory allocate a page at a time; growing each
// thread's heap a page at a time costs a system call and a page fault per
// page under the database lock. Call once, before the threads start.
void tune_allocator();

// Hands the memory allocator's free pages back to the system, in every heap
// and not only at their tops, as far as the allocator can; a no-op where it
// cannot. Walks every heap: call it after something large was freed, not on
// every free.
void release_free_memory();

// Marks the descriptor `handle` (a socket, a file) close-on-exec, so that
// no process the program starts holds it: a child that outlives the
// program would otherwise keep its port or a client's connection open. A
// no-op where handles are not inherited that way.
void keep_from_children(std::intptr_t handle);
// The same for every descriptor above standard error the process holds
// now, whoever opened it: before the program hands a command to a shell
// it does not control (Lua's os.execute and io.popen).
void keep_all_from_children();

// Holds back the signals that ask the program to stop (SIGINT, SIGTERM)
// in the calling thread and every thread it starts afterwards: one that
// comes meanwhile stays pending instead of ending the process. Call first
// thing in main, before any thread starts.
void hold_stop_signals();
// Lets the held signals through again in the calling thread, once their
// handler is in place; a pending one is handled at once.
void release_stop_signals();

// From this call on, a stop signal (SIGINT, SIGTERM) is no longer handled
// where it was: it is kept for `wait_stop_signal`, whichever thread it
// comes to. Its handler takes the place of the one before (until another
// takes its place in turn).
void catch_stop_signals();
// Waits up to `timeout` for a stop signal caught since `catch_stop_signals`:
// its number, or none once the time is up or `wake_stop_signal_waiter` was
// called. One thread waits at a time.
std::optional<int> wait_stop_signal(std::chrono::milliseconds timeout);
// Ends the wait of `wait_stop_signal` at once (a later one, if none waits).
void wake_stop_signal_waiter();
// Waits up to `timeout` for a stop signal held back (`hold_stop_signals`)
// and takes it: its number, or none once the time is up. For the thread
// that waits while start-up runs code that may not end by itself.
std::optional<int> take_held_stop_signal(std::chrono::milliseconds timeout);
// Ends the process at once with `status`: no destructor, no handler at exit
// and no flush of buffered output runs, as after a kill. The directories
// given to `remove_at_quick_exit` go first, since no later start knows
// they were this process's.
[[noreturn]] void exit_at_once(int status);
// Names a directory of this process's own that `exit_at_once` removes with
// all it holds (a temporary directory nothing else would ever remove);
// `keep_at_quick_exit` takes it off again once its owner removed it.
void remove_at_quick_exit(const std::filesystem::path& dir);
void keep_at_quick_exit(const std::filesystem::path& dir);

// The id of this process, for names of temporary directories.
unsigned long process_id();

// How many processors this process may run on (at least 1): those of its
// affinity mask (taskset, a container's cpuset) where the system tells,
// else every processor online.
unsigned usable_processors();

// Raises this process's soft limit on open descriptors to its hard limit
// and gives the soft limit in force afterwards; none where the system has
// no such limit we read (each socket, file and pipe then takes what the
// system gives).
std::optional<std::uint64_t> raise_descriptor_limit();

// The bytes an unprivileged writer may still add on the file system that
// holds `path`; none when the system cannot tell.
std::optional<std::uint64_t> free_space(const std::filesystem::path& path);
// The block size of the file system that holds `path`, what its files take
// room in; 0 when the system cannot tell.
std::uint64_t block_bytes(const std::filesystem::path& path);
// Writes what the file system that holds `path` keeps to write back, so
// that the free space it reports next is what its files take once on disk
// (ext4 counts room it may need for data not yet written as taken); does
// nothing where the system has no such call.
void settle_file_system(const std::filesystem::path& path);

// Gives the open file `fd` its blocks for the `bytes` bytes from `offset`,
// without changing its size or what it holds (holes included), so that a
// store through a mapping of that range never needs room the disk lacks.
// It works on the descriptor a caller already holds: opening and closing the
// file anew would drop the process's advisory locks on it (POSIX locks go
// with any descriptor's close), which SQLite's shared-memory index relies
// on. An error `is_no_space` (core/space_reserve.h) tells a full disk;
// `std::errc::operation_not_supported`, a file system without such a call.
std::error_code allocate_range(int fd, std::uint64_t offset, std::uint64_t bytes);
// Whether a mapping asked with these `mmap` protection and flag bits writes
// through to its file (shared and writable).
bool mapping_writes_file(int prot, int flags);
// Where `allocate_range` cannot work: writes zeros over every hole of the
// open file `fd` between `from` and `to` (found with SEEK_HOLE and
// SEEK_DATA; what holds data is never written), so that those bytes have
// their blocks and a store through a mapping of them needs no room. The
// caller makes sure nobody stores into those holes meanwhile: a store
// through another mapping would be written over. An error `is_no_space`
// tells a full disk; what was written before it stays (zeros, as the holes
// read).
std::error_code write_holes(int fd, std::uint64_t from, std::uint64_t to);
// Grows the open file `fd` from `from` (its size) to `to` bytes by writing
// zeros in every byte, so that the new range has its blocks on any file
// system, FUSE ones included, which say nothing of holes. On failure the
// file is cut back to `from`; an error `is_no_space` tells a full disk.
std::error_code grow_with_zeros(int fd, std::uint64_t from, std::uint64_t to);
// Whether a process other than this one holds an advisory record lock
// (shared or exclusive) on any of the `bytes` bytes of the open file `fd`
// from `offset`; this process's own locks never count. None where the
// system cannot tell. It only asks: no lock is taken or dropped, so it may
// be asked of a descriptor whose locks another layer keeps (SQLite's).
std::optional<bool> locked_by_another_process(int fd, std::uint64_t offset, std::uint64_t bytes);
// Whether the open file `fd` is on a FUSE file system, where a store
// through a mapping lands in the page cache and is written back later: it
// never meets a full disk itself, so it cannot end the process.
bool on_fuse(int fd);
// The same for the file system that holds `path` (a file or a directory).
bool on_fuse(const std::filesystem::path& path);
// Empties SQLite's shared-memory index of a database at `path` (a "-shm"
// file) when no process has that database open, as the first process to
// open it would (SQLite then rebuilds it from the log): nothing of it is
// lost, and its blocks go back to the file system. It is left as it is
// while another process holds it, which SQLite tells by a lock of its own
// in the file. Call only for a database this process does not have open:
// locks of one process never stand in each other's way, and closing the
// descriptor this opens drops every lock the process holds on the file.
// The bytes given back; 0 when none, or the file is in use or missing.
std::uint64_t empty_unused_index(const std::filesystem::path& path);
// On btrfs every file is copy-on-write unless marked otherwise: a page
// written back takes new blocks each time, so a store through a mapping
// (SQLite's shared-memory index) can meet a full disk, which ends the process
// with SIGBUS, however many blocks the file was given ahead. Marks `dir` so
// that the files made in it from now on are written in place (btrfs's No_COW
// attribute, which new files inherit), as btrfs advises for databases.
// Elsewhere, and where it cannot be marked, nothing changes. Whether it is
// marked.
bool write_in_place_from_now(const std::filesystem::path& dir);
// On xfs a write past a file's end takes blocks beyond it, as many again as
// the file holds (speculative preallocation, given back when the file is
// closed or minutes later): a database's log or file, which velk keeps open,
// takes more of the disk than it holds, so that a write admitted with room
// to spare can take the free space past the margin. Marks `dir` with an
// extent size hint of one block, which what is made in it from now on
// inherits (the files, and the directories with theirs), so that a write
// takes the blocks it reaches and no more; also its directories and theirs,
// and its files that have no blocks yet (xfs takes no hint on a file that
// has some). A hint already there is kept. Elsewhere, and where it cannot be
// marked, nothing changes. Whether `dir` is marked.
bool allocate_as_written_from_now(const std::filesystem::path& dir);
// The same for SQLite's shared-memory index at `path` (a "-shm" file) left
// by an earlier run: btrfs marks only an empty file, so one no process has
// open (told as `empty_unused_index` tells it) is emptied, to 0 bytes, and
// marked; SQLite rebuilds it from the log. One in use, or missing (it is
// then made in the marked directory), is left as it is. Call only for a
// database this process does not have open. Whether the file exists and is
// written in place now.
bool index_in_place(const std::filesystem::path& path);
// The file system holding `dir` when files there can have holes that it can
// neither give blocks ahead (`allocate_range`) nor say where they are
// (`write_holes`), and it reports no size at all (ramfs): nothing there
// tells how much room is left, so no rule of room can hold. Its name as the
// system mounts it ("ramfs"), or its magic number. None everywhere else
// (FUSE file systems report the size of what they reach), or when it
// cannot be told (a full disk, an error).
std::optional<std::string> file_system_without_size(const std::filesystem::path& dir);

// Fills `out` with `n` bytes from the operating system's cryptographic
// random source; false where it has none we call, or it failed.
bool system_random(void* out, std::size_t n);

}  // namespace velk::core::platform
