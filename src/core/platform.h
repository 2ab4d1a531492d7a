// Small file-system helpers whose behaviour differs between operating
// systems. Everything that needs an OS-specific call goes through here, so
// the rest of the code base stays portable.
#pragma once

#include <filesystem>
#include <system_error>

namespace velk::core::platform {

// Creates `dir` and every missing parent. Each directory this call creates is
// readable, writable and searchable by the owner only; directories that
// already exist are left as they are (the operator may have chosen them).
std::error_code create_private_directories(const std::filesystem::path& dir);

// Restricts an existing file to its owner (read and write). Where the
// operating system has no such notion this does nothing and succeeds.
std::error_code restrict_to_owner(const std::filesystem::path& file);

// Creates `file` empty, readable and writable by its owner only, unless it
// already exists (then it is left alone). Used before a library creates the
// file itself with wider default permissions.
std::error_code create_private_file(const std::filesystem::path& file);

// Lets the memory allocator grow and keep its heaps in large steps. Services
// that keep their databases in memory allocate a page at a time; growing each
// thread's heap a page at a time costs a system call and a page fault per
// page under the database lock. Call once, before the threads start.
void tune_allocator();

// The id of this process, for names of temporary directories.
unsigned long process_id();

}  // namespace velk::core::platform
