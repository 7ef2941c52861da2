// A log of every change this process makes to files and folders, for the
// crash simulator of the tests. Off unless the environment variable
// PELKFS_OPLOG names the log file; then each call below appends one entry
// (POSIX only). Every entry starts with a line "<kind> ..." ending in '\n':
//   W <inode> <offset> <n>   n bytes written at offset, the bytes follow (a
//                            copy made inside the kernel too, its bytes read
//                            back from the file it went to)
//   T <inode> <length>       the file's length set
//   F <inode>                the file's data forced to the disk
//   C <inode> <path>         a new file made under path
//   U <path>                 a file's name removed
//   R <from>                 a name renamed; the next line holds the new one
//   L <from>                 a second name for a file; the next line holds it
//   M <path>                 a folder made
//   X <path>                 a folder removed
//   D <path>                 a folder forced to the disk
// Paths are absolute. Entries are written with one call each, so that a
// process killed meanwhile leaves whole entries only.
#pragma once

#include <cstdint>
#include <string>

namespace platform::oplog {

// True when the log is on.
bool On();
void Written(int fd, int64_t offset, const void* data, int64_t n);
// n bytes that the kernel copied into fd at offset: logged as Written, with
// the bytes read back from fd (opened for reading too).
void Copied(int fd, int64_t offset, int64_t n);
void Truncated(int fd, int64_t length);
void Forced(int fd);
void Created(int fd, const std::string& path);
void Removed(const std::string& path);
void Renamed(const std::string& from, const std::string& to);
void Linked(const std::string& from, const std::string& to);
void FolderMade(const std::string& path);
void FolderRemoved(const std::string& path);
void FolderForced(const std::string& path);

}  // namespace platform::oplog
