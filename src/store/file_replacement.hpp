#pragma once
// Copy-on-write of a database file. A writing call works on a copy made next to the file and,
// once the call has completed, renames the copy over the file in one atomic step. A process
// killed at any moment therefore leaves either the file as it was before the call or the file
// as the call left it, never a mixture; the original is never written in place, so a reader
// that has it open keeps seeing one consistent state.
#include <string>

class FileReplacement {
public:
    //! Copies `path` to a new file in the same directory (a reflink where the file system
    //! offers one, otherwise an in-kernel copy).
    explicit FileReplacement(const std::string& path);
    //! Removes the copy unless it was committed.
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    //! Where the writing call works.
    const std::string& copyPath() const { return copy; }
    //! Makes the copy durable and puts it in place of the original: fsync of the copy, rename
    //! over the original, fsync of the directory.
    void commit();

private:
    std::string original;
    std::string copy;
    bool committed = false;
};

//! The file a path names, symbolic links resolved: a replacement goes there, so that a link
//! to a database stays a link.
std::string resolvedFile(const std::string& path);

//! Makes `path` durable and renames it over `target` in the same directory (fsync of the file
//! and of the directory).
void replaceFileDurably(const std::string& path, const std::string& target);

//! A fresh, empty, exclusively created file next to `path` whose name starts with a dot and
//! the file's own name, so that a copy left by a killed process is easy to recognise.
std::string createSiblingFile(const std::string& path);

//! Removes the working copies of `path` that a killed process left behind. Call only while
//! holding the file for writing: no other writer can then be working on a copy.
void removeAbandonedCopies(const std::string& path);
