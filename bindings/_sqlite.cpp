// vexo_retrieval._sqlite: the shared SQLite connection with the DB-API subset the modules use.
#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>
#include "py_string.hpp"

#include "sqlite_bridge.hpp"
#include "store/sqlite.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using vexo::sql::Connection;

namespace {

// Wraps one shared SQLite connection in the DB-API shape the Python modules use. A Connection
// offers execute, executemany, executescript, commit, rollback and use as a context manager, and a
// Cursor holds at most one open result set. Each statement converts its Python parameters while
// the GIL is held, runs and fetches rows with the GIL released, and builds Python rows only once
// the GIL is back. A cursor keeps its connection alive through a shared pointer. Each new execute
// or executemany first drops the cursor's previous result set.
struct PyCursor {
    std::shared_ptr<Connection> conn;
    // Null before the first execute, after executemany and after close; fetchone then gives None
    // and the fetch methods an empty list.
    std::unique_ptr<vexo::sql::Cursor> rows;
    // Stays -1, as DB-API reports an unknown count, until a statement has run.
    std::int64_t rowcount = -1;
    std::int64_t lastrowid = 0;
    // The batch size fetchmany uses when called without a size; Python can read and set it.
    long arraysize = 1;

    void execute(const std::string& sql, nb::handle params) {
        // Reading the Python parameters needs the GIL, so they are converted before it is
        // released.
        auto bound = vexo::bridge::params_from_python(params);
        // release_rows releases the GIL itself, so it runs before the scoped release below and not
        // inside it.
        release_rows();
        // From here to the end of the method the GIL is released, so running the statement and
        // reading its counts touch no Python object.
        nb::gil_scoped_release unlocked;
        rows = conn->execute(sql, bound);
        rowcount = rows->rowcount();
        lastrowid = rows->lastrowid();
    }

    void executemany(const std::string& sql, nb::iterable param_sets) {
        std::vector<vexo::sql::Params> all;
        for (nb::handle p : param_sets) all.push_back(vexo::bridge::params_from_python(p));
        release_rows();
        nb::gil_scoped_release unlocked;
        // Only the count comes back from a batch: lastrowid keeps its previous value and no result
        // set is held.
        rowcount = conn->executemany(sql, all);
    }

    void release_rows() {
        nb::gil_scoped_release unlocked;
        rows.reset();
    }

    nb::object fetchone() {
        // A cursor with nothing to read answers None instead of raising.
        if (!rows) return nb::none();
        std::optional<vexo::sql::Row> row;
        {
            nb::gil_scoped_release unlocked;
            row = rows->fetchone();
        }
        // The block above has ended, so the GIL is held again when the row is converted.
        return row ? nb::object(vexo::bridge::row_to_python(*row)) : nb::none();
    }

    // Reads at most n rows; fetchall passes size_t(-1), the largest value, so every remaining row
    // is read.
    nb::list fetch(std::size_t n) {
        nb::list out;
        if (!rows) return out;
        std::vector<vexo::sql::Row> batch;
        {
            nb::gil_scoped_release unlocked;
            batch = rows->fetchmany(n);
        }
        for (const auto& row : batch) out.append(vexo::bridge::row_to_python(row));
        return out;
    }

    nb::object description() const {
        // A result without columns gives None, as DB-API's description does for a statement that
        // returns no rows.
        if (!rows || rows->columns().empty()) return nb::none();
        nb::list cols;
        for (const auto& name : rows->columns())
            cols.append(nb::make_tuple(name, nb::none(), nb::none(), nb::none(), nb::none(), nb::none(), nb::none()));
        return nb::tuple(cols);
    }
};

// Only conn is set; rowcount, lastrowid and arraysize take their defaults and rows starts null.
PyCursor new_cursor(const std::shared_ptr<Connection>& conn) { return PyCursor{conn}; }

}  // namespace

NB_MODULE(_sqlite, m) {
    vexo::bridge::register_error_translation();
    m.doc() = "The SQLite connection shared by the corpus store, the term graph and the other stores.";

    nb::class_<PyCursor>(m, "Cursor")
        .def(
            "execute",
            [](nb::handle_t<PyCursor> self, const std::string& sql, nb::handle params) {
                nb::cast<PyCursor&>(self).execute(sql, params);
                // Returns the same Python object, so calls chain as in sqlite3, e.g.
                // cur.execute(sql).fetchall().
                return nb::borrow(self);
            },
            "sql"_a, "parameters"_a = nb::tuple())
        .def(
            "executemany",
            [](nb::handle_t<PyCursor> self, const std::string& sql, nb::iterable params) {
                nb::cast<PyCursor&>(self).executemany(sql, params);
                return nb::borrow(self);
            },
            "sql"_a, "seq_of_parameters"_a)
        .def("fetchone", &PyCursor::fetchone)
        .def(
            "fetchmany", [](PyCursor& c, nb::object size) {
                // With no size, arraysize is used; a negative size becomes 0, so fetchmany(-3)
                // gives an empty list.
                long n = size.is_none() ? c.arraysize : nb::cast<long>(size);
                return c.fetch(n < 0 ? 0 : static_cast<std::size_t>(n));
            },
            "size"_a = nb::none())
        .def("fetchall", [](PyCursor& c) { return c.fetch(static_cast<std::size_t>(-1)); })
        .def("close", &PyCursor::release_rows)
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__",
             [](PyCursor& c) {
                 nb::object row = c.fetchone();
                 // StopIteration ends a for loop once fetchone finds no more rows.
                 if (row.is_none()) throw nb::stop_iteration();
                 return row;
             })
        .def_prop_ro("rowcount", [](const PyCursor& c) { return c.rowcount; })
        .def_prop_ro("lastrowid", [](const PyCursor& c) { return c.lastrowid; })
        .def_prop_ro("description", &PyCursor::description)
        .def_prop_ro("connection", [](const PyCursor& c) { return c.conn; })
        .def_rw("arraysize", &PyCursor::arraysize);

    // Connections are held by shared pointer, so each cursor shares ownership and the connection
    // outlives the Python object while a cursor exists.
    nb::class_<Connection>(m, "Connection")
        .def("cursor", &new_cursor)
        .def(
            "execute",
            [](const std::shared_ptr<Connection>& self, const std::string& sql, nb::handle params) {
                // Shortcut as in sqlite3: each call makes a new cursor, which holds the result set
                // and is returned to the caller.
                PyCursor cursor = new_cursor(self);
                cursor.execute(sql, params);
                return cursor;
            },
            "sql"_a, "parameters"_a = nb::tuple())
        .def(
            "executemany",
            [](const std::shared_ptr<Connection>& self, const std::string& sql, nb::iterable params) {
                PyCursor cursor = new_cursor(self);
                cursor.executemany(sql, params);
                return cursor;
            },
            "sql"_a, "seq_of_parameters"_a)
        .def(
            "executescript",
            [](Connection& c, const std::string& sql) { c.executescript(sql); },
            "sql_script"_a, nb::call_guard<nb::gil_scoped_release>())
        .def("commit", &Connection::commit, nb::call_guard<nb::gil_scoped_release>())
        .def("rollback", &Connection::rollback, nb::call_guard<nb::gil_scoped_release>())
        .def("close", &Connection::close, nb::call_guard<nb::gil_scoped_release>())
        .def_prop_ro("in_transaction", &Connection::in_transaction, nb::call_guard<nb::gil_scoped_release>())
        .def_prop_ro("total_changes", &Connection::total_changes, nb::call_guard<nb::gil_scoped_release>())
        .def("__enter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__exit__", [](Connection& c, nb::handle type, nb::handle, nb::handle) {
            // Commits when the block ended without an exception and rolls back otherwise; the
            // connection stays open.
            nb::gil_scoped_release unlocked;
            if (type.is_none())
                c.commit();
            else
                c.rollback();
            // False lets an exception raised in the with block propagate.
            return false;
        }, nb::arg("exc_type").none(), nb::arg("exc").none(), nb::arg("traceback").none());

    // The connection is opened with the GIL released; timeout defaults to 5.0 and is passed to
    // Connection::open.
    m.def(
        "connect",
        [](const std::string& database, double timeout) { return Connection::open(database, timeout); },
        "database"_a, "timeout"_a = 5.0, nb::call_guard<nb::gil_scoped_release>(),
        "Opens (creating when missing) a database usable from any thread of the process.");
}
