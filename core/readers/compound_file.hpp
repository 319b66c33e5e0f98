// OLE compound files (Outlook messages, legacy Word documents), read by a small reader of our
// own: the streams of the root storage, looked up by name without regard to letter case as
// Windows does. Its own, rather than libgsf, because libgsf walks the directory tree by recursion
// and a file with a long sibling chain overflows the stack.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vexo::readers {

struct CompoundFileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class CompoundFile {
public:
    // `bytes` must outlive the file. Throws CompoundFileError when it is no compound file.
    explicit CompoundFile(const std::string& bytes);
    ~CompoundFile();
    CompoundFile(const CompoundFile&) = delete;
    CompoundFile& operator=(const CompoundFile&) = delete;

    bool has_stream(std::string_view name) const;
    // The whole stream; throws CompoundFileError when it is missing, a storage or unreadable.
    std::string read_stream(std::string_view name) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Whether this build reads compound files (the capability published as HAS_OLEFILE).
bool compound_files_built_in();

}  // namespace vexo::readers
