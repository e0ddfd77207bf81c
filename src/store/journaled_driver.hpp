#pragma once
// The HDF5 file driver of database files: every byte HDF5 reads or writes passes through it.
//
// Writes past the file's committed end go straight to the file (cutting the file back undoes
// them); writes that change bytes of the committed part are held in memory, in pages (a page
// rewritten with the bytes it has is not held), until the writing call commits. Commit: save
// the old bytes of every held page in the journal next to the file (rollback_journal.hpp) and
// sync it and the directory, wait for readers to leave and keep new ones out, write the held
// pages in place, sync the file (its new data with them), delete the journal (the commit
// point); a call that holds no page only syncs its new data. A call that fails drops its held pages and cuts the file back: the file is as
// before. Opening a file whose journal is hot (its writer died) rolls it back first, in every
// mode. The extra disk of a call is the journal: the old bytes of what it overwrites.
//
// Locks are open file description locks on bytes of the database file far past its data, so
// they hold between the opens of one process too and follow the file under any of its names:
// a writer holds the writer byte for its whole life; readers hold the read byte only while
// they read, taken through the pending byte, which a commit holds from the moment it waits for
// the readers in progress until its in-place phase ends, so that a steady stream of readers
// cannot keep it waiting. A commit also moves the file's modification time strictly forward:
// with the file's identity and size it is the generation by which a reader notices a change.
#include <hdf5.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>


namespace journal {

class JournaledFile {
public:
    //! Opens (and, after a killed writer, rolls back) the file; throws std::system_error or
    //! FileLockedException saying what failed.
    JournaledFile(const std::string& path, unsigned h5Flags);
    ~JournaledFile();
    JournaledFile(const JournaledFile&) = delete;
    JournaledFile& operator=(const JournaledFile&) = delete;

    // The driver callbacks.
    void read(uint64_t addr, size_t size, void* buffer);
    void write(uint64_t addr, size_t size, const void* buffer);
    void cutTo(uint64_t eoa);
    uint64_t getEoa() const { return eoa; }
    void setEoa(uint64_t addr) { eoa = addr; }
    uint64_t getEof() const { return eof; }

    //! Makes everything written since the last commit durable and visible, all at once.
    //! Throws std::system_error saying what failed; the file is then as before the call (or
    //! its journal is hot and the next open rolls it back).
    void commit();
    //! Drops what the call wrote and ignores further writes: the file stays as last committed.
    //! For a failed call, before the library's handle is closed.
    void discard();
    //! Whether the call has written anything since the last commit.
    bool hasChanges() const { return !pages.empty() || eof != committed; }

    //! Readers: enter and leave a read (waits while a commit writes in place). Reads of several
    //! threads of one file share the lock; the last one to leave releases it.
    void beginRead();
    void endRead();
    //! The generation seen by the first of the reads in progress (or by the last commit).
    uint64_t getGeneration() const { return generation.load(); }

    //! The operating system's message for the last failed read or write, or "".
    const std::string& getLastError() const { return lastError; }
    void noteError(const std::string& message) { lastError = message; }
    void clearError() { lastError.clear(); }
    const std::string& getPath() const { return path; }

private:
    void _rollBackIfHot();
    void _cutBackToCommitted();
    void _lockForInPlace(int fd);
    void _unlockInPlace(int fd);
    void _stampGeneration(int fd);
    uint64_t _readGeneration() const;
    //! The held page `index`, read from the file when first held unless `whole` (the caller
    //! overwrites all of it).
    std::vector<unsigned char>& _page(uint64_t index, bool whole);

    std::string path;
    std::string baseName;
    bool writable = false;
    int dirFd = -1;
    int dbFd = -1;
    std::mutex readMutex;
    int readers = 0;
    uint64_t eoa = 0;
    uint64_t eof = 0;
    //! Size of the file at the last commit: bytes below it are only overwritten by a commit.
    uint64_t committed = 0;
    bool discarding = false;
    std::atomic<uint64_t> generation{0};
    std::map<uint64_t, std::vector<unsigned char>> pages;
    //! The committed bytes under a write, to tell the pages it changes from those it rewrites.
    std::vector<unsigned char> committedBytes;
    std::string lastError;
};

//! Makes a file access property list open files with the journaled driver.
void selectDriver(hid_t fileAccess);
//! The driver state of an HDF5 file opened with fileAccess().
JournaledFile& driverOf(hid_t file);
//! Why the driver refused the last open on this thread (an empty message when it did not).
struct OpenError {
    bool locked = false;  //!< another process writes the file
    std::string message;
};
OpenError lastOpenError();
//! Whether a store (of any process) holds `path` for writing.
bool heldByWriter(const std::string& path);

//! A read of a file opened read-only: no commit writes in place meanwhile.
class ReadSection {
public:
    explicit ReadSection(JournaledFile& f) : file(&f) { file->beginRead(); }
    ~ReadSection() { file->endRead(); }
    ReadSection(const ReadSection&) = delete;
    ReadSection& operator=(const ReadSection&) = delete;

private:
    JournaledFile* file;
};

}  // namespace journal
