#include "ingest/ingest.hpp"

#include <cerrno>
#include <cstring>

#include "common/beneath.hpp"
#include "common/files.hpp"
#include "common/outbound.hpp"
#include "common/path_text.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/address_place.hpp"
#include "common/url.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <filesystem>
#include <fstream>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>

namespace vexo::ingest {

using path_text::base_name;
using path_text::join_path;

std::string file_hash(std::string_view path_utf8) { return text::md5_hex(path_utf8).substr(0, 8); }

std::string repository_name(std::string_view git_url) {
    std::size_t end = git_url.find_last_not_of('/');
    std::string_view trimmed = end == std::string_view::npos ? std::string_view() : git_url.substr(0, end + 1);
    std::string_view name = base_name(trimmed);
    if (name.size() >= 4 && name.substr(name.size() - 4) == ".git") name.remove_suffix(4);
    return std::string(name);
}

void check_repository_url(std::string_view git_url) {
    if (!git_url.empty() && git_url.front() == '-')
        throw std::invalid_argument("refusing a git URL that starts with '-': " + std::string(git_url));
}

void check_repository_name(std::string_view name, std::string_view git_url) {
    if (name.empty() || name == "." || name == "..")
        throw std::invalid_argument("cannot derive a clone folder name from the git URL: " +
                                    url::address_place(git_url));
}

std::string repos_base_dir(const std::string& module_file) {
    // The package's own file, not an input: resolved as it lies, guard or none.
    std::error_code resolving;
    const std::string module_path = std::filesystem::canonical(module_file, resolving).string();
    if (resolving) throw std::system_error(resolving, module_file);
    std::string package_dir = module_path.substr(0, module_path.rfind('/'));
    std::string base = join_path(package_dir.substr(0, package_dir.rfind('/')), "_repos");
    if (mkdir(base.c_str(), 0777) != 0) {
        int err = errno;
        struct stat st;
        if (err != EEXIST || stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            throw std::system_error(err, std::generic_category(), base);
    }
    return base;
}

std::string clone_folder_name(std::string_view git_url) {
    std::string place = url::address_place(git_url);  // one folder whatever password is given
    return repository_name(place) + "-" + file_hash(place);
}

std::vector<std::string> clone_command(const std::string& git_url, const std::string& dir) {
    std::vector<std::string> command = {"git", "-c", "protocol.allow=never"};
    for (const char* protocol : ALLOWED_GIT_PROTOCOLS) {
        command.push_back("-c");
        command.push_back(std::string("protocol.") + protocol + ".allow=always");
    }
    // "--" ends git's options, so the URL and folder are never read as flags.
    // The files are checked out only once their listing is known to be within the clone's bounds.
    for (const char* arg : {"clone", "--no-checkout", "--depth=1", "--no-recurse-submodules", "--"})
        command.push_back(arg);
    command.push_back(git_url);
    command.push_back(dir);
    return command;
}

namespace {

// Marks a folder as a clone this code made of this URL; only such folders are replaced.
constexpr const char* kCloneMark = ".git/vexo-clone-url";
// Far above what a shallow clone of a large repository takes, far below the machine.
constexpr std::uint64_t kGitDataBytes = 4ULL << 30;
constexpr double kGitCpuPerWallSecond = 4;

std::string read_mark(const std::string& dir) {
    std::ifstream in(join_path(dir, kCloneMark), std::ios::binary);
    if (!in) return {};
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string sibling_name(const std::string& dir, const char* purpose) {
    static std::atomic<unsigned> serial{0};
    return dir + "." + purpose + "-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
}

void remove_quietly(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

// Under an outbound guard: the repository's host is resolved and checked here, and git is told
// to connect to that very address and to follow no redirect, so neither a second lookup nor a
// redirect can lead it somewhere the check did not see. Only the URL's own scheme is allowed.
struct Pinned {
    std::vector<std::string> config;  // git -c options
    std::string protocols;
};

Pinned pin_repository_host(const outbound::Policy& policy, const std::string& git_url) {
    outbound::Endpoint endpoint = outbound::http_endpoint(git_url);
    const std::string& host = endpoint.host;
    int port = endpoint.port;
    std::string address = outbound::resolve_checked(policy, host, port);
    return {{"-c", "http.curloptResolve=" + host + ":" + std::to_string(port) + ":" + address, "-c",
             "http.followRedirects=false", "-c", "http.proxy="},
            endpoint.scheme};
}

std::string base64(std::string_view bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
        out += digits[(group >> 18) & 63];
        out += digits[(group >> 12) & 63];
        out += i + 1 < bytes.size() ? digits[(group >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? digits[group & 63] : '=';
    }
    return out;
}

// The header that carries the name and password written in an http(s) address, empty when it
// holds none. git gets it in its environment: its command line is open to every user of the
// machine while it runs, and the address it is given is the one it keeps in the clone's settings.
std::string authorization_header(const std::string& git_url) {
    std::optional<std::string> given = url::user_information(git_url);
    if (url::site_of(git_url).empty() || !given) return {};
    // A name alone (an access token) goes with an empty password.
    std::string user_information = url::percent_decoded(*given);
    if (user_information.find(':') == std::string::npos) user_information += ':';
    return "Authorization: Basic " + base64(user_information);
}

// git asks for a name only when the server refused the one the header carried; its words
// ("could not read Username ...: terminal prompts disabled") would tell the user none was given.
std::string with_refusal_named(std::string git_errors) {
    std::size_t at = git_errors.find("fatal: could not read Username");
    if (at == std::string::npos) return git_errors;
    std::size_t end = git_errors.find('\n', at);
    return git_errors.replace(at, end == std::string::npos ? std::string::npos : end - at,
                              "fatal: the server refused the name and password given in the address");
}

std::string parent_of(const std::string& path) {
    auto parent = std::filesystem::path(path).parent_path().string();
    return parent.empty() ? "." : parent;
}

// git maps its pack files (bounded by their size on disk), so its memory limit counts only what it
// allocates; its index-pack resolves deltas on several threads, each of whose CPU time counts.
// git's messages in the C locale, so a write refused for its size is known by its words.
process::Options git_options(const std::string& allowed_protocols, double timeout_seconds, const CloneBounds& bounds) {
    process::Options options;
    options.env_overrides = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_ALLOW_PROTOCOL", allowed_protocols}, {"LC_ALL", "C"}};
    options.timeout_seconds = timeout_seconds;
    options.limits.data_bytes = kGitDataBytes;
    options.limits.cpu_seconds = timeout_seconds > 0 ? kGitCpuPerWallSecond * timeout_seconds : 0;
    options.limits.file_bytes = clone_write_limit(bounds);
    return options;
}

// The time left of the clone's whole allowance; 0 stays no limit, a spent allowance a moment.
class Allowance {
public:
    explicit Allowance(double seconds) : seconds_(seconds), started_(std::chrono::steady_clock::now()) {}
    double left() const {
        if (seconds_ <= 0) return 0;
        const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        return std::max(0.001, seconds_ - spent);
    }

private:
    double seconds_;
    std::chrono::steady_clock::time_point started_;
};

std::string too_many_files(const CloneBounds& bounds) {
    return "git clone refused: the repository holds more than " + std::to_string(bounds.max_files) +
           " files (chunker.GIT_MAX_FILES)";
}

std::string too_many_bytes(const CloneBounds& bounds) {
    return "git clone refused: the repository's files take more than " + std::to_string(bounds.max_bytes) +
           " bytes (chunker.GIT_MAX_BYTES)";
}

std::string download_too_large(const CloneBounds& bounds) {
    return "git clone refused: the repository takes more than " + std::to_string(bounds.max_bytes) +
           " bytes (chunker.GIT_MAX_BYTES): its download passed " + std::to_string(clone_write_limit(bounds)) +
           " bytes";
}

// One record of the listing: "<type> <size>", the size "-" for a submodule's commit.
constexpr const char* kListingFormat = "--format=%(objecttype) %(objectsize)";
constexpr std::uint64_t kListingRecordBytes = 32;  // "commit " or "blob ", 20 digits, NUL

// Counts the files the clone's tree would check out and their bytes, reading no more of the
// listing than the files bound allows. "" when they are within the bounds, else the refusal.
std::string listing_refusal(const process::Result& listing, const CloneBounds& bounds) {
    if (listing.output_cut) return too_many_files(bounds);
    std::uint64_t files = 0, bytes = 0;
    for (std::size_t start = 0; start < listing.out.size();) {
        std::size_t end = listing.out.find('\0', start);
        if (end == std::string::npos) end = listing.out.size();
        std::string_view record(listing.out.data() + start, end - start);
        start = end + 1;
        const std::size_t space = record.find(' ');
        if (space == std::string_view::npos) continue;
        if (++files > bounds.max_files) return too_many_files(bounds);
        const std::string size(record.substr(space + 1));
        const std::uint64_t file_bytes = size == "-" ? 0 : std::strtoull(size.c_str(), nullptr, 10);
        if (file_bytes > bounds.max_bytes - bytes) return too_many_bytes(bounds);
        bytes += file_bytes;
    }
    return {};
}

}  // namespace

std::uint64_t clone_write_limit(const CloneBounds& bounds) {
    return bounds.max_bytes + bounds.max_bytes / 8 + (1ULL << 20);
}

std::string clone_failure_message(int status, std::string_view git_errors) {
    constexpr std::size_t kMaxChars = 500;
    std::vector<std::string> said;
    std::string last;
    // git redraws its progress with carriage returns: each piece between them is a line too.
    for (std::size_t start = 0, end = 0; start < git_errors.size(); start = end + 1) {
        end = git_errors.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = git_errors.size();
        std::string_view clean = text::strip(git_errors.substr(start, end - start));
        if (clean.empty()) continue;
        last = std::string(clean);
        if (clean.starts_with("fatal:") || clean.starts_with("error:")) said.push_back(last);
    }
    if (said.empty() && !last.empty()) said.push_back(last);
    std::string words = text::code_point_substr(text::join(said, "; "), 0, kMaxChars);
    std::string exit = "exit status " + std::to_string(status);
    return words.empty() ? "git clone failed (" + exit + ")" : "git clone failed: " + words + " (" + exit + ")";
}

namespace {

std::optional<CloneFailure> failure_of(process::Result& outcome, const std::vector<std::string>& command) {
    if (outcome.status == 0 && !outcome.timed_out) return std::nullopt;
    return CloneFailure{outcome.status, command, std::move(outcome.out), std::move(outcome.err), outcome.timed_out};
}

// A git command run on the fresh clone, its folder given with -C.
std::vector<std::string> in_clone(const std::string& dir, std::initializer_list<const char*> args) {
    std::vector<std::string> command = {"git", "-C", dir};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

// The clone without its files, its listing checked against the bounds, then its files. A write git
// is refused for its size (EFBIG: "File too large") is the bytes bound speaking.
std::optional<CloneFailure> bounded_clone(const std::vector<std::string>& command, const std::string& fresh,
                                          const std::string& allowed, double timeout_seconds,
                                          const CloneBounds& bounds, const std::string& authorization) {
    const Allowance allowance(timeout_seconds);
    auto run = [&](const std::vector<std::string>& argv, std::uint64_t max_output = 0) {
        process::Options options = git_options(allowed, allowance.left(), bounds);
        options.max_output_bytes = max_output;
        // The password reaches git through its environment, never its command line, which any
        // local user can read while it runs.
        if (!authorization.empty())
            options.env_overrides.insert(options.env_overrides.end(), {{"GIT_CONFIG_COUNT", "1"},
                                                                       {"GIT_CONFIG_KEY_0", "http.extraHeader"},
                                                                       {"GIT_CONFIG_VALUE_0", authorization}});
        return process::run(argv, options);
    };
    auto refused = [&](process::Result& outcome, std::string why) {
        CloneFailure failure{outcome.status, command, std::move(outcome.out), std::move(outcome.err), false};
        failure.refusal = std::move(why);
        return failure;
    };
    process::Result cloned = run(command);
    if (cloned.err.find("File too large") != std::string::npos) return refused(cloned, download_too_large(bounds));
    if (auto failure = failure_of(cloned, command)) return failure;
    // A repository without a commit has nothing to check out.
    process::Result head = run(in_clone(fresh, {"rev-parse", "-q", "--verify", "HEAD^{tree}"}));
    if (head.timed_out) return failure_of(head, command);
    if (head.status != 0) return std::nullopt;
    const std::vector<std::string> list = in_clone(fresh, {"ls-tree", "-r", "-z", kListingFormat, "HEAD"});
    const std::uint64_t most_records = std::min<std::uint64_t>(bounds.max_files, UINT64_MAX / kListingRecordBytes - 1);
    process::Result listing = run(list, (most_records + 1) * kListingRecordBytes);
    if (!listing.output_cut)
        if (auto failure = failure_of(listing, command)) return failure;
    if (std::string why = listing_refusal(listing, bounds); !why.empty()) return refused(listing, why);
    const std::vector<std::string> checkout = in_clone(fresh, {"reset", "-q", "--hard", "HEAD"});
    process::Result checked_out = run(checkout);
    if (checked_out.err.find("File too large") != std::string::npos) return refused(checked_out, too_many_bytes(bounds));
    return failure_of(checked_out, command);
}

}  // namespace

std::optional<CloneFailure> clone_repository(const std::string& git_url, const std::string& clone_dir,
                                             double timeout_seconds, const CloneBounds& bounds) {
    const std::string place = url::address_place(git_url);  // the address without user information
    struct stat st;
    bool exists = lstat(clone_dir.c_str(), &st) == 0;
    if (exists && read_mark(clone_dir) != place) return std::nullopt;  // not ours: used as it stands
    // A fresh clone goes to a folder beside the target and replaces it only when complete, so a
    // failed or killed clone leaves the earlier one whole.
    std::string fresh = sibling_name(clone_dir, "clone");
    auto command = clone_command(place, fresh);
    // GIT_ALLOW_PROTOCOL overrides every configured protocol rule, GIT_TERMINAL_PROMPT=0 keeps
    // git from waiting for a password nobody can type.
    std::string allowed;
    for (const char* protocol : ALLOWED_GIT_PROTOCOLS) allowed += (allowed.empty() ? "" : ":") + std::string(protocol);
    if (const outbound::Policy* policy = outbound::current()) {
        Pinned pinned = pin_repository_host(*policy, place);
        command.insert(command.begin() + 1, pinned.config.begin(), pinned.config.end());
        allowed = pinned.protocols;
    }
    const std::string header = authorization_header(git_url);
    std::optional<CloneFailure> failure;
    try {
        // A server that is killed outright takes its clone with it: nothing keeps fetching.
        failure = bounded_clone(command, fresh, allowed, timeout_seconds, bounds, header);
    } catch (...) {
        remove_quietly(fresh);
        throw;
    }
    if (failure) {
        remove_quietly(fresh);
        failure->command.back() = clone_dir;
        if (!header.empty()) failure->err = with_refusal_named(std::move(failure->err));
        return failure;
    }
    {
        std::ofstream mark(join_path(fresh, kCloneMark), std::ios::binary | std::ios::trunc);
        mark << place;
    }
    // Two ingestions of one repository at once: the swap is done by one of them at a time.
    files::DirectoryLock lock(parent_of(clone_dir));
    std::string old = sibling_name(clone_dir, "old");
    bool had_old = lstat(clone_dir.c_str(), &st) == 0;
    if (had_old && ::rename(clone_dir.c_str(), old.c_str()) != 0) {
        int err = errno;
        remove_quietly(fresh);
        throw std::system_error(err, std::generic_category(), clone_dir);
    }
    if (::rename(fresh.c_str(), clone_dir.c_str()) != 0) {
        int err = errno;
        if (had_old) ::rename(old.c_str(), clone_dir.c_str());
        remove_quietly(fresh);
        throw std::system_error(err, std::generic_category(), clone_dir);
    }
    if (had_old) remove_quietly(old);
    return std::nullopt;
}

}  // namespace vexo::ingest
