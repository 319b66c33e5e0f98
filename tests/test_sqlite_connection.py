import sqlite3
import threading

import pytest

from vexo_retrieval import _sqlite


@pytest.fixture
def conn(tmp_path):
    c = _sqlite.connect(str(tmp_path / "t.db"))
    c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v)")
    c.commit()
    return c


def committed_rows(path):
    """What another process would see: only committed rows."""
    other = sqlite3.connect(path)
    try:
        return other.execute("SELECT id, v FROM t ORDER BY id").fetchall()
    finally:
        other.close()


@pytest.mark.parametrize("value", [None, 0, -(2**63), 2**63 - 1, 1.5, "", "naïve ☃ 𝄞", b"\x00\xff", True])
def test_values_round_trip_as_python_sqlite3_returns_them(conn, value):
    conn.execute("INSERT INTO t (v) VALUES (?)", (value,))
    got = conn.execute("SELECT v FROM t").fetchone()[0]
    assert got == value and type(got) is (int if type(value) is bool else type(value))


@pytest.mark.parametrize(
    "sql, params, error, message",
    [
        ("SELECT ?", (1, 2), sqlite3.ProgrammingError, "Incorrect number of bindings supplied"),
        ("SELECT ?", ([1],), sqlite3.ProgrammingError, "type 'list' is not supported"),
        ("SELECT :a", {"b": 1}, sqlite3.ProgrammingError, "did not supply a value"),
        ("SELECT 1; SELECT 2", (), sqlite3.ProgrammingError, "one statement at a time"),
        ("SELEC 1", (), sqlite3.OperationalError, "syntax error"),
        ("SELECT * FROM missing", (), sqlite3.OperationalError, "no such table"),
        ("INSERT INTO t (id) VALUES (1), (1)", (), sqlite3.IntegrityError, "UNIQUE constraint failed"),
    ],
)
def test_errors_are_the_sqlite3_classes(conn, sql, params, error, message):
    with pytest.raises(error, match=message):
        conn.execute(sql, params)
    conn.rollback()


def test_integer_too_large_is_refused(conn):
    with pytest.raises(OverflowError):
        conn.execute("SELECT ?", (2**63,))


def test_cursor_reads_rows_lazily_with_the_db_api_subset(conn):
    cur = conn.executemany("INSERT INTO t (v) VALUES (?)", [(f"r{i}",) for i in range(5)])
    assert cur.rowcount == 5
    assert conn.execute("INSERT INTO t (v) VALUES ('last')").lastrowid == 6
    cur = conn.execute("SELECT id, v FROM t WHERE id <= :n ORDER BY id", {"n": 5})
    assert [d[0] for d in cur.description] == ["id", "v"]
    assert cur.fetchone() == (1, "r0")
    assert cur.fetchmany(2) == [(2, "r1"), (3, "r2")]
    assert list(cur) == [(4, "r3"), (5, "r4")]
    assert cur.fetchone() is None and cur.fetchall() == []
    assert conn.cursor().execute("SELECT count(*) FROM t").fetchall() == [(6,)]


def test_writes_open_a_transaction_that_lasts_until_commit(conn, tmp_path):
    path = str(tmp_path / "t.db")
    conn.execute("SELECT 1")
    conn.execute("CREATE TABLE other (x)")
    assert not conn.in_transaction
    conn.execute("INSERT INTO t (v) VALUES ('a')")
    assert conn.in_transaction and committed_rows(path) == []
    conn.commit()
    assert not conn.in_transaction and committed_rows(path) == [(1, "a")]
    conn.execute("  -- comment\n UPDATE t SET v = 'b'")
    assert conn.in_transaction
    conn.rollback()
    assert committed_rows(path) == [(1, "a")]


def test_context_manager_commits_or_rolls_back(conn, tmp_path):
    with conn:
        conn.execute("INSERT INTO t (v) VALUES ('kept')")
    with pytest.raises(RuntimeError):
        with conn:
            conn.execute("INSERT INTO t (v) VALUES ('dropped')")
            raise RuntimeError
    assert committed_rows(str(tmp_path / "t.db")) == [(1, "kept")]


def test_another_threads_commit_never_publishes_half_done_work(conn, tmp_path):
    """A thread's open transaction is its own: a commit from another thread waits for it."""
    path = str(tmp_path / "t.db")
    inserted, finish = threading.Event(), threading.Event()

    def half_done_work():
        conn.execute("INSERT INTO t (v) VALUES ('half done')")
        inserted.set()
        finish.wait(60)
        conn.rollback()

    def other_work():
        conn.execute("INSERT INTO t (v) VALUES ('other')")
        conn.commit()

    worker = threading.Thread(target=half_done_work)
    worker.start()
    assert inserted.wait(60)
    other = threading.Thread(target=other_work)
    other.start()
    other.join(0.3)
    assert other.is_alive()  # waiting for the first transaction to end
    assert committed_rows(path) == []
    finish.set()
    worker.join(60)
    other.join(60)
    assert [v for _, v in committed_rows(path)] == ["other"]


def test_closed_connection_refuses_work(conn):
    conn.execute("INSERT INTO t (v) VALUES ('lost')")
    conn.close()
    with pytest.raises(sqlite3.ProgrammingError):
        conn.execute("SELECT 1")


def test_executescript_runs_several_statements(conn):
    conn.executescript("INSERT INTO t (v) VALUES (1); INSERT INTO t (v) VALUES (2);")
    assert conn.execute("SELECT count(*) FROM t").fetchone() == (2,)
