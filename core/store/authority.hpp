// Source authority: one ranking weight and category per source file in `source_authority`,
// classified by file-name patterns or set by hand, and read back singly, in batches or as a
// summary by category.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/sqlite.hpp"

namespace vexo::store {

struct AuthorityClass {
    std::string category;
    double weight;
};

struct AuthorityRow {
    std::string source_file;
    double weight;
    std::string category;
};

struct AuthorityGroup {
    std::string category;
    std::int64_t count;
    double weight;
    std::vector<std::string> examples;  // base names of up to 3 files
};

// One row of the built-in pattern table: a PCRE2 pattern text with its category and weight.
struct AuthorityPattern {
    const char* pattern;
    const char* category;
    double weight;
};

// The built-in patterns, in the order they are tried.
const std::vector<AuthorityPattern>& authority_patterns();

// "parent directory name/file name" of a path: only these two parts are classified.
std::string classification_text(std::string_view path);
// The first built-in pattern found in the path's classification text, else ("general", 1.0).
AuthorityClass classify_source(std::string_view path);

class AuthorityDb {
public:
    explicit AuthorityDb(std::shared_ptr<sql::Connection> conn) : conn_(std::move(conn)) {}

    // Insert-or-replace and commit. The caller holds the store's database lock.
    void set(const std::vector<AuthorityRow>& rows);
    // Insert-or-ignore and commit (an existing entry wins). The caller holds the database lock.
    void insert_missing(const std::vector<AuthorityRow>& rows);
    std::vector<std::string> chunk_source_files();
    std::vector<std::string> classified_files();

    double weight(const std::string& source_file);
    // The stored weight of each path that has an entry.
    std::vector<std::pair<std::string, double>> weights(const std::vector<std::string>& source_files);
    // Groups of (category, weight), highest weight first, from the last commit (never waiting
    // for another thread's write).
    std::vector<AuthorityGroup> summary();

private:
    void write(const char* statement, const std::vector<AuthorityRow>& rows);
    std::shared_ptr<sql::Connection> conn_;
};

}  // namespace vexo::store
