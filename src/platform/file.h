// file.h - whole-file reads and crash-safe replacement of small files.
//
// The INI reader/writer and the registry store keep small files that must
// never be seen half-written: a new version is written to a temporary file
// in the same folder, flushed to disk and renamed over the old one, so a
// reader sees either the old or the new content, also after a crash.
#ifndef QNT_PLATFORM_FILE_H
#define QNT_PLATFORM_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace qnt {

enum class ReadStatus {
    kOk,        // |*out| holds the whole file
    kMissing,   // no such file (ENOENT, or a missing folder on the way)
    kError,     // not a regular file, larger than the limit, or a read error
};

// ReadWholeFile reads regular file |path| into |*out| when it is at most
// |maxSize| bytes long. |*out| is emptied first.
ReadStatus ReadWholeFile(const std::string &path, std::size_t maxSize, std::string *out);

// WriteFileAtomic replaces |path| with |data|: temporary file
// ".<name>.XXXXXX" in the same folder, mode |mode|, fsync, rename, fsync of
// the folder. On failure the temporary file is removed, |path| is left as
// it was and false is returned. |path| must name a file inside an existing
// folder.
bool WriteFileAtomic(const std::string &path, std::string_view data, mode_t mode);

// EnsureDir makes folder |path| with |mode| when it is missing (its parent
// must exist) and leaves an existing folder alone. True when |path| is a
// folder afterwards.
bool EnsureDir(const std::string &path, mode_t mode);

}  // namespace qnt

#endif
