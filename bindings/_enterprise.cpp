// vexo_retrieval._enterprise: the compiled half of vexo_retrieval.enterprise. The store, the
// credential functions and the route policy live in core/enterprise; this module converts values
// and releases the GIL around every database and hashing call.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/shared_ptr.h>
#include "py_string.hpp"
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "common/beneath.hpp"
#include "common/json.hpp"
#include "enterprise/access.hpp"
#include "enterprise/admin_page.hpp"
#include "enterprise/audit.hpp"
#include "enterprise/backup.hpp"
#include "enterprise/credential_cache.hpp"
#include "enterprise/credentials.hpp"
#include "enterprise/ingest_rules.hpp"
#include "enterprise/session_book.hpp"
#include "enterprise/sign_in_throttle.hpp"
#include "enterprise/store.hpp"
#include "py_text.hpp"
#include "sqlite_bridge.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace ent = vexo::enterprise;
namespace sql = vexo::sql;
using vexo::bridge::from_python;
using vexo::bridge::to_python;

namespace {

// What the instance keeps besides its plain attributes (_data_dir, _db, _bootstrapped).
struct DbState {
    // Queues audit rows and last_used stamps apart from the request, then writes them to
    // enterprise.db; a flush writes whatever is queued, which is why backups, restores, key
    // listings and stats call flush first.
    ent::AuditLog audit;
    // Remembers API-key identities and users' organisation and role for each connection, along
    // with a generation number; a change to keys or users and a restore clear it.
    ent::CredentialCache cache;
};

// The guard releases the GIL for the whole of op and takes it back when op returns or throws; op
// must therefore not touch any Python object, which is why every caller converts its arguments
// first.
template <class Op>
auto without_gil(Op&& op) {
    nb::gil_scoped_release unlocked;
    return op();
}

// nb::find maps the C++ object back to the Python instance that holds it, and borrow adds a
// reference; this works only for a DbState that lives inside an EnterpriseDB instance.
nb::object self_of(DbState& s) { return nb::borrow(nb::find(&s)); }

// The connection as the instance holds it now, so a caller that rebinds _db is obeyed.
std::shared_ptr<sql::Connection> connection(DbState& s) {
    // Read from the attribute on every call instead of kept in DbState, so a restore that rebinds
    // _db takes effect on the next call; a _db that is not a Connection makes the cast throw.
    return nb::cast<std::shared_ptr<sql::Connection>>(self_of(s).attr("_db"));
}

// A Store is built anew on each call around the current connection, so none is held over from
// before a restore.
ent::Store store(DbState& s) { return ent::Store(connection(s)); }

// Fields marked as_bool go through Python truthiness, so an integer column of 1 becomes True and 0
// becomes False; when a record holds the same key twice, the later value wins in the dict.
nb::dict to_dict(const ent::Record& record) {
    nb::dict out;
    for (const auto& f : record) {
        nb::object value = to_python(f.value);
        if (f.as_bool) value = nb::bool_(vexo::bridge::truthy(value));
        out[nb::str(f.key.data(), f.key.size())] = value;
    }
    return out;
}

nb::object to_optional_dict(const std::optional<ent::Record>& record) {
    return record ? nb::object(to_dict(*record)) : nb::none();
}

nb::list to_list(const std::vector<ent::Record>& records) {
    nb::list out;
    for (const auto& r : records) out.append(to_dict(r));
    return out;
}

// Any object is turned into text through str(), for example the int 3 becomes "3", and the result
// is encoded as UTF-8.
std::string text_of(nb::handle value) { return nb::cast<std::string>(nb::str(value)); }

// ---- the store ---------------------------------------------------------------------------------

void init_db(DbState* s, nb::handle data_dir) {
    // nanobind's __init__ hands over storage that is not yet constructed, so DbState is placed
    // there first; self_of and the attribute writes below need the instance to hold a live object.
    new (s) DbState();
    nb::object self = self_of(*s);
    // A data_dir that is not a str, such as a pathlib.Path, is turned into its str() form, and
    // that string is what _data_dir keeps.
    nb::object dir = nb::isinstance<nb::str>(data_dir) ? nb::borrow(data_dir) : nb::str(data_dir);
    std::string path = nb::cast<std::string>(dir);
    auto conn = without_gil([&] { return ent::Store::open(path); });
    self.attr("_data_dir") = dir;
    self.attr("_db") = nb::cast(conn);
    // The flag is read once here; after that only bootstrap changes it.
    self.attr("_bootstrapped") = nb::bool_(without_gil([&] { return ent::Store(conn).was_bootstrapped(); }));
}

nb::object bootstrap(DbState& s, nb::handle admin_password) {
    nb::object self = self_of(s);
    // Once the flag is set, no further call reaches the database.
    if (vexo::bridge::truthy(self.attr("_bootstrapped"))) {
        nb::dict done;
        done["already_bootstrapped"] = true;
        return done;
    }
    std::optional<std::string> password;
    // None stays empty, so the store picks the admin password; any other non-str value makes the
    // cast raise TypeError.
    if (!admin_password.is_none()) password = nb::cast<std::string>(admin_password);
    auto st = store(s);
    auto info = without_gil([&] { return st.bootstrap(password); });
    // The flag is set whether or not this call did the work, so a store that reports an earlier
    // bootstrap is also recorded as bootstrapped.
    self.attr("_bootstrapped") = true;
    if (!info) {
        nb::dict done;
        done["already_bootstrapped"] = true;
        return done;
    }
    return to_dict(*info);
}

std::optional<ent::Identity> identity_of(nb::handle identity) {
    // The identity is read through .get, so it has to behave like a mapping; a missing key or a
    // non-str value counts as absent.
    auto field = [&](const char* key) -> std::optional<std::string> {
        nb::object v = identity.attr("get")(key);
        if (!nb::isinstance<nb::str>(v)) return std::nullopt;
        return nb::cast<std::string>(v);
    };
    auto user_id = field("user_id"), org_id = field("org_id"), role = field("role");
    // If any of the three fields is absent, there is no identity, and both current-checks answer
    // False.
    if (!user_id || !org_id || !role) return std::nullopt;
    return ent::Identity{*user_id, *org_id, {}, *role};
}

bool matches(const ent::Identity& who, const std::optional<std::pair<std::string, std::string>>& org_role) {
    // Both the organisation and the role must equal the stored ones; an empty org_role, meaning no
    // such user, never matches.
    return org_role && org_role->first == who.org_id && org_role->second == who.role;
}

// Whether the identity's user still exists with the same organisation and role.
bool identity_is_current(DbState& s, nb::handle identity) {
    auto who = identity_of(identity);
    if (!who) return false;
    auto conn = connection(s);
    return without_gil([&] {
        // The generation is taken before the lookup and filed with the answer, so the answer is
        // tied to the cache state that held before the read and not after it.
        std::uint64_t generation = s.cache.generation(conn);
        auto org_role = ent::Store(conn).user_org_role(who->user_id);
        // An absent user is remembered too, but the cached form below cannot tell that apart from
        // an unknown one.
        s.cache.remember_user(conn, who->user_id, org_role, generation);
        return matches(*who, org_role);
    });
}

// The same answer from memory: None when this user is not known here yet.
nb::object identity_is_current_cached(DbState& s, nb::handle identity) {
    auto who = identity_of(identity);
    // A malformed identity gives False rather than None, since no database lookup could make it
    // current.
    if (!who) return nb::bool_(false);
    auto org_role = s.cache.user(connection(s), who->user_id);
    // Cache hits only: a user not remembered, or remembered as missing, yields None and the caller
    // falls back to _identity_is_current.
    if (!org_role) return nb::none();
    return nb::bool_(matches(*who, org_role));
}

nb::object authenticate_key(DbState& s, const std::string& api_key) {
    auto conn = connection(s);
    return to_optional_dict(without_gil([&] {
        // As in identity_is_current, the generation is read before the store is consulted.
        std::uint64_t generation = s.cache.generation(conn);
        auto identity = ent::Store(conn).authenticate_key(api_key);
        // Only accepted keys are remembered, and under their hash, not the key text; a refused key
        // reaches the store again on every try.
        if (identity) s.cache.remember_key(conn, ent::hash_api_key(api_key), *identity, generation);
        return identity;
    }));
}

// An accepted key known here: its identity at once, its last_used stamp queued. None otherwise
// (unknown, refused, or not seen since the last change): then authenticate_key decides.
nb::object authenticate_key_cached(DbState& s, const std::string& api_key) {
    auto conn = connection(s);
    // The key is hashed and looked up with the GIL held, since neither step touches the database.
    std::string key_hash = ent::hash_api_key(api_key);
    auto identity = s.cache.key(conn, key_hash);
    if (!identity) return nb::none();
    // Only the last_used stamp is queued, without the GIL; the audit writer commits it later, so
    // list_api_keys flushes before it reads.
    without_gil([&] { s.audit.enqueue_stamp(conn, key_hash); });
    return to_dict(*identity);
}

// Runs a change to keys or users, then forgets every remembered credential.
template <class Op>
auto changing_credentials(DbState& s, Op&& op) {
    // The destructor runs whether op returns or throws, so the cache is cleared even after a
    // change that fails partway; it runs after without_gil has taken the GIL back.
    struct Forget {
        DbState& s;
        ~Forget() { s.cache.invalidate(); }
    } forget{s};
    return without_gil(std::forward<Op>(op));
}

nb::object create_api_key(DbState& s, nb::handle user_id, nb::handle name, nb::handle org_id, nb::handle permissions) {
    // A falsy permissions value such as None, {} or [] is stored as NULL; anything else is stored
    // as its json.dumps text.
    sql::Value perms = std::monostate{};
    if (vexo::bridge::truthy(permissions))
        perms = from_python(nb::module_::import_("json").attr("dumps")(permissions), 6);
    sql::Value uid = from_python(user_id, 4), nm = from_python(name, 5), org = from_python(org_id, 3);
    auto st = store(s);
    return to_dict(without_gil([&] { return st.create_api_key(uid, nm, org, perms); }));
}

std::int64_t audit_cap() {
    // Read from the Python module on every write, so a new AUDIT_MAX_ENTRIES takes effect with the
    // next row; it runs with the GIL held, before any release.
    return nb::cast<std::int64_t>(nb::module_::import_("vexo_retrieval.enterprise").attr("AUDIT_MAX_ENTRIES"));
}

// `role`: the caller's role as the request knew it; None takes the user's from the users table.
ent::AuditEntry audit_entry(nb::handle action, nb::handle resource, nb::handle detail, nb::handle org_id,
                            nb::handle user_id, nb::handle username, nb::handle ip, nb::handle role) {
    // Every field is converted while the GIL is held; the eighth field stays at its default, and
    // the caller's role comes last.
    return ent::AuditEntry{from_python(action, 1),  from_python(resource, 2), from_python(detail, 3),
                           from_python(org_id, 4),  from_python(user_id, 5),  from_python(username, 6),
                           from_python(ip, 7),      {},                       from_python(role, 8)};
}

void log_audit(DbState& s, nb::handle action, nb::handle resource, nb::handle detail, nb::handle org_id,
               nb::handle user_id, nb::handle username, nb::handle ip, nb::handle role) {
    // The entry, the cap and the connection all come from Python objects, so they are gathered
    // before the GIL is released for the write.
    auto e = audit_entry(action, resource, detail, org_id, user_id, username, ip, role);
    std::int64_t cap = audit_cap();
    auto conn = connection(s);
    // A direct write: the call returns once the audit log has written the row.
    without_gil([&] { s.audit.write(conn, e, cap); });
}

// The request path's form: queues the row and returns its ticket; the writer thread commits it,
// and the answer waits for that (_audit_wait).
std::uint64_t log_audit_later(DbState& s, nb::handle action, nb::handle resource, nb::handle detail,
                              nb::handle org_id, nb::handle user_id, nb::handle username, nb::handle ip,
                              nb::handle role) {
    auto e = audit_entry(action, resource, detail, org_id, user_id, username, ip, role);
    std::int64_t cap = audit_cap();
    auto conn = connection(s);
    // The entry is moved into the queue, and the returned ticket is what _audit_status takes
    // later.
    return without_gil([&] { return s.audit.enqueue(conn, std::move(e), cap); });
}

// (highest ticket taken care of, [(first, last, message)] of failed tickets from `ticket` on);
// with wait, once `ticket` itself is taken care of.
nb::tuple audit_status(DbState& s, std::uint64_t ticket, bool wait) {
    // With wait, this blocks with the GIL released until the ticket has been handled; the failures
    // come back as ticket ranges with their message.
    auto [written, failures] = without_gil([&] { return s.audit.written(ticket, wait); });
    nb::list failed;
    for (const auto& f : failures) failed.append(nb::make_tuple(f.first, f.last, f.message));
    return nb::make_tuple(written, failed);
}

nb::list query_audit(DbState& s, nb::handle action, nb::handle username, std::int64_t limit, std::int64_t offset) {
    sql::Value a = from_python(action, 1), u = from_python(username, 2);
    auto conn = connection(s);
    // The conversions happen first; the query then runs on the current connection without the GIL.
    return to_list(without_gil([&] { return s.audit.query(*conn, a, u, limit, offset); }));
}

// ---- module functions --------------------------------------------------------------------------

nb::tuple hash_password(const std::string& password, nb::handle salt) {
    std::string bytes;
    // With no salt given, kSaltBytes fresh random bytes are used.
    if (salt.is_none()) {
        bytes = ent::random_bytes(ent::kSaltBytes);
    } else {
        // Any object that supports the buffer protocol is accepted, such as bytes, bytearray or
        // memoryview; a str is refused here.
        if (!PyObject_CheckBuffer(salt.ptr())) throw nb::type_error("salt: a bytes-like object is required");
        Py_buffer view;
        if (PyObject_GetBuffer(salt.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
        bytes.assign(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
        // The bytes are copied and the buffer is released at once, so the hashing below works on
        // its own copy with the GIL released.
        PyBuffer_Release(&view);
    }
    auto [h, salt_hex] = without_gil([&] { return ent::hash_password(password, bytes); });
    // Returns (hash, salt_hex), the salt in hex so that _verify_password can take it back as text.
    return nb::make_tuple(h, salt_hex);
}

// A role that is not text fails the role test and shows in the error in its text form.
sql::Value role_value(nb::handle role) {
    // A non-str role such as 3 becomes the text "3", so the store's role check refuses it and
    // names "3" in its error.
    return nb::isinstance<nb::str>(role) ? from_python(role, 1) : sql::Value(text_of(role));
}

std::string audit_csv(nb::handle entries) {
    // These eight keys fix the CSV's columns and their order; each entry has to be subscriptable
    // by all of them.
    static const char* const keys[] = {"timestamp", "org_id", "user_id", "username", "action", "resource", "detail", "ip"};
    std::vector<ent::Record> records;
    for (nb::handle entry : entries) {
        ent::Record r;
        for (const char* k : keys) {
            // For a dict entry, a missing key raises KeyError here and no CSV is produced.
            nb::object v = entry[k];
            // Anything that is not a plain column value is written in its text form.
            sql::Value cell = (v.is_none() || nb::isinstance<nb::str>(v) || nb::isinstance<nb::int_>(v))
                                  ? from_python(v, 1)
                                  : sql::Value(text_of(v));
            // For example, a float 1.5 arrives here as the text "1.5", while None, str and int
            // values keep their types.
            r.push_back({k, std::move(cell)});
        }
        records.push_back(std::move(r));
    }
    // The CSV is built with the GIL held.
    return ent::audit_csv(records);
}

// ---- backup and restore ------------------------------------------------------------------------

PyObject* g_archive_refused = nullptr;
PyObject* g_archive_too_large = nullptr;
PyObject* g_last_admin = nullptr;

std::uint64_t module_limit(const char* name) {
    // Read from the Python module on every restore; a value the cast cannot turn into an unsigned
    // 64-bit integer, such as a negative one, raises.
    nb::object v = nb::module_::import_("vexo_retrieval.enterprise").attr(name);
    return nb::cast<std::uint64_t>(v);
}

ent::backup::Limits restore_limits() {
    // The order is member bytes, total bytes, then ratio, matching the fields of Limits.
    return {module_limit("_RESTORE_MAX_MEMBER_BYTES"), module_limit("_RESTORE_MAX_TOTAL_BYTES"),
            module_limit("_RESTORE_MAX_RATIO")};
}

std::string data_dir_of(DbState& s) { return nb::cast<std::string>(self_of(s).attr("_data_dir")); }

// Writes the archive to path: audit rows still queued go into enterprise.db first.
void write_backup(DbState& s, const std::string& path) {
    // The directory is read while the GIL is held; flushing before writing puts queued audit rows
    // into the archived enterprise.db.
    std::string dir = data_dir_of(s);
    without_gil([&] {
        s.audit.flush();
        ent::backup::write_archive(dir, path);
    });
}

nb::bytes create_backup(DbState& s) {
    std::string dir = data_dir_of(s);
    std::string archive = without_gil([&] {
        s.audit.flush();
        // The temporary file is made inside the data directory itself, and mkstemp replaces the
        // six X's with a unique suffix.
        std::string pattern = dir + "/.backup-archive-XXXXXX";
        // mkstemp rewrites the name in place, so it needs a mutable buffer ending in NUL, which a
        // std::string's data() does not give here.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        int fd = ::mkstemp(name.data());
        // Fails with the errno from mkstemp, for example a directory that cannot be written.
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a file in " + dir);
        ::close(fd);
        std::string path = name.data();
        try {
            ent::backup::write_archive(dir, path);
            std::ifstream in(path, std::ios::binary);
            // The whole archive is read back into memory and the file is unlinked, so only the
            // returned bytes remain.
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            ::unlink(path.c_str());
            return bytes;
        } catch (...) {
            ::unlink(path.c_str());
            // On any failure, the temporary file is removed before the error goes on to Python.
            throw;
        }
    });
    return nb::bytes(archive.data(), archive.size());
}

// After a restore the store reads enterprise.db through a fresh connection: remembered keys,
// session users and the audit row count all belong to the connection, so none outlives the swap.
// The summary names the members restored, and, when there are any, the sources kept unwalked (a
// line each, names shown as the store shows them) and the audit rows left out.
nb::dict restored(DbState& s, const ent::backup::RestoreSummary& summary) {
    bool enterprise_db = false;
    nb::list out;
    for (const auto& n : summary.restored) {
        out.append(nb::str(n.data(), n.size()));
        // Only the name enterprise.db leads to a new connection; restoring other members leaves
        // _db as it is.
        enterprise_db = enterprise_db || n == "enterprise.db";
    }
    if (enterprise_db) {
        std::string dir = data_dir_of(s);
        // The store is opened without the GIL; the rebinding and the cache clear then happen with
        // it held.
        auto conn = without_gil([&] { return ent::Store::open(dir); });
        self_of(s).attr("_db") = nb::cast(conn);
        s.cache.invalidate();
    }
    nb::dict result;
    result["restored"] = out;
    // The key is present only when some source was kept unwalked; each line is decoded with the
    // filesystem encoding.
    if (!summary.kept_unwalked.empty()) {
        nb::list lines;
        for (const auto& line : summary.kept_unwalked) lines.append(vexo::py::fs_decode(line));
        result["kept_unwalked"] = lines;
    }
    // The key is added only when the count is not zero.
    if (summary.audit_rows_left_out) result["audit_rows_left_out"] = summary.audit_rows_left_out;
    return result;
}

nb::dict restore_backup(DbState& s, nb::bytes data) {
    std::string dir = data_dir_of(s);
    // The bytes are copied into a std::string, so the restore works on its own buffer while the
    // GIL is released.
    std::string bytes(static_cast<const char*>(data.data()), data.size());
    // The limits come from Python, so they are read before the GIL is released.
    auto limits = restore_limits();
    auto summary = without_gil([&] {
        // Queued audit rows are written to the current enterprise.db before the restore replaces
        // files.
        s.audit.flush();
        return ent::backup::restore_from_bytes(dir, bytes, limits);
    });
    return restored(s, summary);
}

nb::dict restore_backup_file(DbState& s, const std::string& path) {
    std::string dir = data_dir_of(s);
    auto limits = restore_limits();
    // Same steps as restore_backup, but the archive is read from a file, so it is never held in
    // Python memory.
    auto summary = without_gil([&] {
        s.audit.flush();
        return ent::backup::restore_from_file(dir, path, limits);
    });
    return restored(s, summary);
}

void register_archive_errors(nb::module_& m) {
    // The three globals are set here at import and read by the translator below. ArchiveTooLarge
    // subclasses ArchiveRefused, which subclasses ValueError, so an except ArchiveRefused also
    // catches too-large archives.
    g_archive_refused = PyErr_NewExceptionWithDoc("vexo_retrieval._enterprise.ArchiveRefused",
                                                  "A backup archive the restore does not take.", PyExc_ValueError,
                                                  nullptr);
    g_archive_too_large = PyErr_NewExceptionWithDoc("vexo_retrieval._enterprise.ArchiveTooLarge",
                                                    "A backup archive over the restore's size limits.",
                                                    g_archive_refused, nullptr);
    g_last_admin = PyErr_NewExceptionWithDoc("vexo_retrieval._enterprise.LastAdminError",
                                             "A change that would leave no admin.", PyExc_ValueError, nullptr);
    m.attr("ArchiveRefused") = nb::borrow(g_archive_refused);
    m.attr("ArchiveTooLarge") = nb::borrow(g_archive_too_large);
    m.attr("LastAdminError") = nb::borrow(g_last_admin);
    // Exceptions that match none of the clauses leave this translator and are left to the other
    // translators that are registered.
    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        try {
            std::rethrow_exception(p);
        } catch (const ent::LastAdmin& e) {
            PyErr_SetString(g_last_admin, e.what());
        } catch (const ent::IngestRefused& e) {
            // An ingest refusal becomes Python's built-in PermissionError.
            PyErr_SetString(PyExc_PermissionError, e.what());
        } catch (const ent::backup::ArchiveTooLarge& e) {
            PyErr_SetString(g_archive_too_large, e.what());
        } catch (const ent::backup::ArchiveRefused& e) {
            PyErr_SetString(g_archive_refused, e.what());
        }
    });
}

// ---- ingestion for callers of the web server -----------------------------------------------------

// Runs ingest(paths, name) with the operator's rules: local paths must lie in the allowed
// folders (PermissionError otherwise, before anything is read), and every fetch and clone the
// call makes on this thread reaches only the addresses the rules allow. What is ingested is each
// path's checked place, never its text, and everything the call opens, lists or looks at on this
// thread is resolved beneath the allowed folder's descriptor (common/beneath.hpp): a link swapped in
// after the check fails instead of leading out.
nb::object guarded_ingest(nb::callable ingest, nb::handle paths, nb::handle name) {
    // The rules are read from the environment on each call, so changes to the environment apply to
    // the next ingest.
    ent::IngestRules rules = ent::rules_from_environment();
    auto checked = [&](nb::handle path) -> nb::object {
        // Only str paths go through the check; any other object is passed on unchanged.
        if (!nb::isinstance<nb::str>(path)) return nb::borrow(path);
        // The path is encoded with the filesystem encoding, checked, and decoded back, so a path
        // that does not decode cleanly survives the round trip; a refusal raises PermissionError
        // through the translator.
        return vexo::py::fs_decode(ent::checked_ingest_path(rules, vexo::py::fs_encode(path)));
    };
    nb::object to_read;
    // A single str is a single path; anything else is iterated as a sequence of paths.
    if (nb::isinstance<nb::str>(paths)) {
        to_read = checked(paths);
    } else {
        nb::list places;
        for (nb::handle path : paths) places.append(checked(path));
        to_read = places;
    }
    // The guards are made only after every path has passed its check, and they last until ingest
    // returns or throws; the addresses are moved out of rules, while roots is still used by the
    // next guard.
    vexo::outbound::Guard guard(std::move(rules.addresses));
    vexo::beneath::Guard folders(rules.roots);
    return ingest(to_read, name);
}

// The folders the operator allows callers to have read, as the environment sets them now: a
// server's store walks and reads only beneath them (its change checks, refreshes and watcher).
nb::list allowed_folders() {
    nb::list out;
    // Read from the environment at each call, and decoded with the filesystem encoding.
    for (const auto& root : ent::allowed_roots_from_environment()) out.append(vexo::py::fs_decode(root));
    return out;
}

// Runs fn(*args) under the operator's address rules: every fetch, clone and language-model
// connection the call makes on this thread reaches only the addresses they allow.
nb::object guarded_call(nb::callable fn, nb::args args) {
    // The guard covers only the duration of fn; the rules are read from the environment on every
    // call.
    vexo::outbound::Guard guard(ent::rules_from_environment().addresses);
    return fn(*args);
}

void check_model_address(const std::string& url) {
    // The rules are read while the GIL is held, because that reading happens before the release
    // below; a refused address raises through the registered translators.
    ent::IngestRules rules = ent::rules_from_environment();
    nb::gil_scoped_release unlocked;  // the name lookup may take a while
    ent::check_model_address(rules, url);
}

// The numeric address a connection to host:port must use under this thread's address rules
// (resolved and checked), or None when no rules guard the thread.
nb::object guarded_address(const std::string& host, int port) {
    // The policy belongs to this thread's guard and stays in place while the lookup runs without
    // the GIL, since the guard is only undone on this same thread.
    const vexo::outbound::Policy* policy = vexo::outbound::current();
    if (!policy) return nb::none();
    std::string address;
    {
        nb::gil_scoped_release unlocked;
        // The name is resolved and checked against the policy; a refused address raises instead of
        // returning.
        address = vexo::outbound::resolve_checked(*policy, host, port);
    }
    return nb::str(address.c_str(), address.size());
}

// ---- sign-in throttle ----------------------------------------------------------------------------

ent::ThrottleSchedule schedule_of(nb::handle schedule) {
    ent::ThrottleSchedule s;
    // The schedule is a four-item sequence in this order, for example (5, 1.0, 60.0, 900.0); a
    // shorter sequence raises IndexError.
    s.allowed_failures = nb::cast<int>(schedule[0]);
    s.first_delay = nb::cast<double>(schedule[1]);
    s.max_delay = nb::cast<double>(schedule[2]);
    s.forget_after = nb::cast<double>(schedule[3]);
    return s;
}

// ---- the route policy --------------------------------------------------------------------------

ent::MethodPath method_path(nb::handle pair) {
    // Item 0 is the HTTP method and item 1 the path.
    return {nb::cast<std::string>(pair[0]), nb::cast<std::string>(pair[1])};
}

void init_policy(ent::RoutePolicy* p, nb::dict permissions, nb::handle exempt, nb::dict ranks) {
    // As with DbState, the policy is constructed in place in nanobind's storage before the tables
    // are filled.
    new (p) ent::RoutePolicy();
    // Repeated (method, path) keys keep the last role given to them.
    for (auto [k, v] : permissions) p->permissions[method_path(k)] = nb::cast<std::string>(v);
    for (nb::handle k : exempt) p->exempt.insert(method_path(k));
    // Each role name maps to its integer rank, which role_refusal compares.
    for (auto [k, v] : ranks) p->ranks[nb::cast<std::string>(k)] = nb::cast<int>(v);
}

nb::tuple classify(const ent::RoutePolicy& p, const std::string& method, std::string_view path) {
    ent::Route r = ent::classify(p, method, path);
    // Any gate other than Exempt or Bootstrap is reported as "guarded".
    const char* gate = r.gate == ent::Gate::Exempt ? "exempt" : r.gate == ent::Gate::Bootstrap ? "bootstrap" : "guarded";
    return nb::make_tuple(r.path, gate, r.required_role);
}

nb::object role_refusal(const ent::RoutePolicy& p, const std::string& required, nb::handle role) {
    std::optional<std::string> caller;
    // A non-str role, None included, leaves the caller empty, so it is refused; its text form is
    // still passed for the message.
    if (nb::isinstance<nb::str>(role)) caller = nb::cast<std::string>(role);
    auto refusal = ent::role_refusal(p, required, caller, text_of(role));
    // None means the role is allowed; otherwise the result is the (error, detail) pair.
    if (!refusal) return nb::none();
    return nb::make_tuple(refusal->error, refusal->detail);
}

}  // namespace

NB_MODULE(_enterprise, m) {
    // These run at import, before any function or class is defined.
    vexo::bridge::register_error_translation();
    vexo::bridge::require_connection_type();
    register_archive_errors(m);

    // The constants are exposed under underscore names for the Python half of the module.
    m.attr("_PASSWORD_ITERATIONS") = ent::kPasswordIterations;
    m.attr("_UNAUTHORIZED_ERROR") = ent::kUnauthorizedError;
    m.attr("_CROSS_SITE_ERROR") = ent::kCrossSiteError;
    m.attr("_MAX_NAME_CHARS") = ent::kMaxNameChars;

    // A salt of None draws a fresh salt, so two hashes of the same password differ.
    m.def("_hash_password", &hash_password, "password"_a, "salt"_a.none() = nb::none());
    m.def(
        "_verify_password",
        [](const std::string& password, const std::string& hash_hex, const std::string& salt_hex) {
            // The comparison runs without the GIL, like the hashing.
            return without_gil([&] { return ent::verify_password(password, hash_hex, salt_hex); });
        },
        "password"_a, "hash_hex"_a, "salt_hex"_a);
    m.def("_hash_api_key", [](const std::string& key) { return ent::hash_api_key(key); }, "key"_a);
    m.def("_new_session_token", &ent::new_session_token);
    m.def("_client_share_key", &ent::client_share_key, "client"_a);
    m.def("_audit_csv", &audit_csv, "entries"_a);
    m.def(
        "_json_shape_refusal",
        [](nb::bytes body, std::size_t max_depth, std::size_t max_values) {
            // The view points straight into the bytes object's buffer, with no copy, and the shape
            // is checked with the GIL released.
            std::string_view text(body.c_str(), body.size());
            return without_gil([&] { return vexo::json::shape_refusal(text, max_depth, max_values); });
        },
        "body"_a, "max_depth"_a, "max_values"_a);
    // The page is copied into a std::string, which nanobind returns as a str.
    m.def("_admin_html", [] { return std::string(ent::admin_page()); });
    m.def("_guarded_ingest", &guarded_ingest, "ingest"_a, "paths"_a, "name"_a.none());
    m.def("_guarded_call", &guarded_call);
    m.def("_allowed_folders", &allowed_folders);
    // For tests: guarded reads resolve one component at a time, as where the kernel lacks openat2.
    m.def("_resolve_by_components", &vexo::beneath::resolve_by_components, "always"_a);
    m.def("_check_model_address", &check_model_address, "url"_a);
    m.def("_guarded_address", &guarded_address, "host"_a, "port"_a);
    // True only while a guard from _guarded_ingest or _guarded_call is active on the calling
    // thread.
    m.def("_address_rules_active", [] { return vexo::outbound::current() != nullptr; });

    nb::class_<ent::SignInThrottle>(m, "SignInThrottle", "Failed sign-ins per user name and client, and their delay.")
        .def(nb::init<std::size_t>(), "max_records"_a = ent::SignInThrottle::kMaxRecords)
        .def("_records", &ent::SignInThrottle::records)
        .def_ro_static("MAX_RECORDS", &ent::SignInThrottle::kMaxRecords)
        .def(
            "wait",
            [](ent::SignInThrottle& t, const std::string& user, const std::string& client, double now) {
                return t.wait(user, client, now);
            },
            "username"_a, "client"_a, "now"_a)
        .def(
            "reserve",
            [](ent::SignInThrottle& t, const std::string& user, const std::string& client, double now,
               nb::handle schedule, bool real_user) {
                // The schedule is converted again on each call, so each call may pass a different
                // one.
                return t.reserve(user, client, now, schedule_of(schedule), real_user);
            },
            "username"_a, "client"_a, "now"_a, "schedule"_a, "real_user"_a = false)
        .def(
            "succeeded",
            [](ent::SignInThrottle& t, const std::string& user, const std::string& client, nb::handle schedule) {
                t.succeeded(user, client, schedule_of(schedule));
            },
            "username"_a, "client"_a, "schedule"_a)
        .def(
            "failed_without_name",
            [](ent::SignInThrottle& t, const std::string& client, double now, nb::handle schedule) {
                t.failed_without_name(client, now, schedule_of(schedule));
            },
            "client"_a, "now"_a, "schedule"_a);

    nb::class_<ent::SessionBook>(m, "SessionBook", "Which sign-in sessions end when another begins.")
        .def(nb::init<>())
        .def_ro_static("MAX_PER_USER", &ent::SessionBook::kMaxPerUser)
        // Its lock is never waited on with the interpreter held (the event loop ends sessions too).
        .def("begin", &ent::SessionBook::begin, nb::call_guard<nb::gil_scoped_release>(), "token"_a, "user"_a,
             "expires"_a, "now"_a)
        .def("end", &ent::SessionBook::end, nb::call_guard<nb::gil_scoped_release>(), "token"_a)
        .def("use", &ent::SessionBook::use, nb::call_guard<nb::gil_scoped_release>(), "token"_a)
        .def("__len__", &ent::SessionBook::size, nb::call_guard<nb::gil_scoped_release>());

    nb::class_<ent::RoutePolicy>(m, "RoutePolicy", "Route tables compiled for the request middleware.")
        .def("__init__", &init_policy, "route_permissions"_a, "exempt_routes"_a, "role_rank"_a)
        .def("classify", &classify, "method"_a, "path"_a)
        .def("role_refusal", &role_refusal, "required"_a, "role"_a.none())
        .def_static(
            "cross_site",
            [](std::string_view method, std::optional<std::string_view> origin,
               std::optional<std::string_view> sec_fetch_site, std::string_view own_origin) {
                return ent::cross_site(method, origin, sec_fetch_site, own_origin);
            },
            "method"_a, "origin"_a.none(), "sec_fetch_site"_a.none(), "own_origin"_a);

    nb::class_<DbState>(m, "EnterpriseDB", nb::dynamic_attr(),
                        "Organisations, users, API keys and the audit log in enterprise.db of a data directory.")
        .def("__init__", &init_db, "data_dir"_a)
        .def("_create_tables", [](DbState& s) { auto st = store(s); without_gil([&] { st.create_tables(); }); })
        .def("_has_any_user", [](DbState& s) { auto st = store(s); return without_gil([&] { return st.has_any_user(); }); })
        .def(
            "_is_user",
            [](DbState& s, const std::string& username) {
                // Store calls follow one pattern: convert with the GIL held, then run the store
                // call without it.
                auto st = store(s);
                return without_gil([&] { return st.is_user(username); });
            },
            "username"_a)
        .def("bootstrap", &bootstrap, "admin_password"_a.none() = nb::none())
        .def("authenticate_key", &authenticate_key, "api_key"_a)
        .def("_authenticate_key_cached", &authenticate_key_cached, "api_key"_a)
        .def("_identity_is_current_cached", &identity_is_current_cached, "identity"_a)
        .def("_forget_credentials", [](DbState& s) { s.cache.invalidate(); })
        .def(
            "authenticate_password",
            [](DbState& s, nb::handle username, const std::string& password) {
                // A username of None is converted as well and reaches the store instead of raising
                // in the binding.
                sql::Value name = from_python(username, 1);
                auto st = store(s);
                return to_optional_dict(without_gil([&] { return st.authenticate_password(name, password); }));
            },
            "username"_a.none(), "password"_a)
        .def("_identity_is_current", &identity_is_current, "identity"_a)
        .def(
            "create_user",
            [](DbState& s, nb::handle username, const std::string& password, nb::handle role, nb::handle org_id) {
                // Defaults give a new user the role viewer in the organisation default; the role
                // goes through role_value, so a non-text role is refused by the store.
                sql::Value u = from_python(username, 1), r = role_value(role), o = from_python(org_id, 4);
                auto st = store(s);
                return to_dict(without_gil([&] { return st.create_user(u, password, r, o); }));
            },
            "username"_a.none(), "password"_a, "role"_a.none() = "viewer", "org_id"_a.none() = "default")
        .def(
            "list_users",
            [](DbState& s, nb::handle org_id) {
                sql::Value o = from_python(org_id, 1);
                auto st = store(s);
                return to_list(without_gil([&] { return st.list_users(o); }));
            },
            "org_id"_a.none() = nb::none())
        .def(
            "delete_user",
            [](DbState& s, nb::handle user_id) {
                sql::Value u = from_python(user_id, 1);
                auto st = store(s);
                // Deleting a user clears every remembered credential, so cached keys and
                // identities of that user are no longer answered from memory.
                return changing_credentials(s, [&] { return st.delete_user(u); });
            },
            "user_id"_a.none())
        .def(
            "update_user_role",
            [](DbState& s, nb::handle user_id, nb::handle role) {
                sql::Value u = from_python(user_id, 1);
                sql::Value r = role_value(role);
                auto st = store(s);
                // A role change also clears the cache, because cached identities carry the old
                // role.
                return changing_credentials(s, [&] { return st.update_user_role(u, r); });
            },
            "user_id"_a.none(), "role"_a.none())
        .def("create_api_key", &create_api_key, "user_id"_a.none(), "name"_a.none(), "org_id"_a.none() = "default",
             "permissions"_a.none() = nb::none())
        .def(
            "list_api_keys",
            [](DbState& s, nb::handle org_id) {
                sql::Value o = from_python(org_id, 1);
                auto st = store(s);
                return to_list(without_gil([&] {
                    s.audit.flush();  // queued last_used stamps first
                    return st.list_api_keys(o);
                }));
            },
            "org_id"_a.none() = nb::none())
        .def(
            "revoke_api_key",
            [](DbState& s, nb::handle prefix) {
                sql::Value p = from_python(prefix, 1);
                auto st = store(s);
                // A revoked key has to stop working at once, so the cache is cleared here too.
                return changing_credentials(s, [&] { return st.revoke_api_key(p); });
            },
            "key_prefix"_a.none())
        .def(
            "create_org",
            [](DbState& s, nb::handle org_id, nb::handle name) {
                sql::Value o = from_python(org_id, 1), n = from_python(name, 2);
                auto st = store(s);
                return to_dict(without_gil([&] { return st.create_org(o, n); }));
            },
            "org_id"_a.none(), "name"_a.none())
        .def("list_orgs", [](DbState& s) { auto st = store(s); return to_list(without_gil([&] { return st.list_orgs(); })); })
        .def("log_audit", &log_audit, "action"_a.none(), "resource"_a.none() = "", "detail"_a.none() = "",
             "org_id"_a.none() = "", "user_id"_a.none() = "", "username"_a.none() = "", "ip"_a.none() = "",
             "role"_a.none() = nb::none())
        .def("_log_audit_later", &log_audit_later, "action"_a.none(), "resource"_a.none() = "",
             "detail"_a.none() = "", "org_id"_a.none() = "", "user_id"_a.none() = "", "username"_a.none() = "",
             "ip"_a.none() = "", "role"_a.none() = nb::none())
        .def("_flush_audit", [](DbState& s) { without_gil([&] { s.audit.flush(); }); })
        .def("_audit_status", &audit_status, "ticket"_a, "wait"_a = false)
        .def("_audit_subscribe", [](DbState& s) { return s.audit.subscribe(); })
        .def("_audit_unsubscribe", [](DbState& s, int fd) { s.audit.unsubscribe(fd); }, "fd"_a)
        .def("query_audit", &query_audit, "action"_a.none() = nb::none(), "username"_a.none() = nb::none(),
             "limit"_a = 50, "offset"_a = 0)
        .def("create_backup", &create_backup)
        .def("_write_backup", &write_backup, "path"_a)
        .def("restore_backup", &restore_backup, "data"_a)
        .def("_restore_backup_file", &restore_backup_file, "path"_a)
        .def("get_enterprise_stats", [](DbState& s) {
            // Queued audit rows are flushed before the stats are read, so the counts include them.
            auto st = store(s);
            return to_dict(without_gil([&] {
                s.audit.flush();
                return st.get_stats();
            }));
        });
}
