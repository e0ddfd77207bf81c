#pragma once
// Replacing a database file by a new one written next to it (compaction): the new file is
// renamed over the old one in one atomic step, so a process killed at any moment leaves one or
// the other.
#include <string>

//! The file a path names, symbolic links resolved: a replacement goes there, so that a link
//! to a database stays a link.
std::string resolvedFile(const std::string& path);

//! Makes `path` durable and renames it over `target` in the same directory (fsync of the file
//! and of the directory).
void replaceFileDurably(const std::string& path, const std::string& target);

//! A fresh, empty, exclusively created file next to `path` whose name starts with a dot and
//! the file's own name, so that a copy left by a killed process is easy to recognise.
std::string createSiblingFile(const std::string& path);

//! Removes the working copies of `path` that a killed process left behind (compaction's, and
//! those of earlier versions, which copied the file for every writing call). Call only while
//! holding the file for writing: no other writer can then be working on a copy.
void removeAbandonedCopies(const std::string& path);
