// An SQLite file system that keeps databases in this process's memory, one
// per name, shared by every connection that opens that name, so that an
// in-memory database can have readers of its own: each connection has its
// own page cache and b-trees, where SQLite's shared cache serialises every
// statement of every connection on one mutex.
//
// Open "file:/{name}?vfs=" + memory_vfs() (a URI). A database lives while a
// connection has it open and is gone with the last. Its rollback journal is
// kept in each connection's memory (journal_mode MEMORY; WAL is not offered);
// temporary files go to SQLite's default file system as they would for any
// database. SQLite's locks between the connections of one database are kept
// as on a disk: a write commits only with no reader inside.
#pragma once

namespace velk::core::sqlite {

// The name the file system is registered under; registers it on first use.
const char* memory_vfs();

}  // namespace velk::core::sqlite
