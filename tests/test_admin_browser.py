"""The admin dashboard in a real browser: headless Chromium driven by selenium against the web
server on 127.0.0.1, one browser session for the whole administrator's round."""

import contextlib
import os
import shutil
import socket
import threading
import time
import zipfile

import httpx
import pytest

from test_enterprise_http import ADMIN_PASSWORD, fresh_gateway
from vexo_retrieval import server

selenium = pytest.importorskip("selenium")
from selenium import webdriver  # noqa: E402
from selenium.common.exceptions import StaleElementReferenceException, WebDriverException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def served(tmp_path, monkeypatch):
    with serving_the_console(tmp_path, monkeypatch) as (base, store):
        boot = httpx.post(base + "/admin/bootstrap", json={"password": ADMIN_PASSWORD}).json()
        yield base, boot, store


@contextlib.contextmanager
def serving_the_console(tmp_path, monkeypatch):
    """The web server with the enterprise layer on 127.0.0.1, no admin made yet; yields its
    address and its enterprise store."""
    import uvicorn

    fresh_gateway(monkeypatch, tmp_path / "data")
    app = server.create_app(enterprise=True, directory=str(tmp_path / "data"), trusted_hosts=server.LOOPBACK_NAMES)
    port = free_port()
    instance = uvicorn.Server(uvicorn.Config(app, host="127.0.0.1", port=port, log_level="warning"))
    thread = threading.Thread(target=instance.run, daemon=True)
    thread.start()
    base = f"http://127.0.0.1:{port}"
    deadline = time.monotonic() + 60  # generous: the machine may be busy
    while not instance.started:
        assert thread.is_alive() and time.monotonic() < deadline, "the server did not start"
        time.sleep(0.05)
    try:
        yield base, app.state.enterprise
    finally:
        instance.should_exit = True
        thread.join(timeout=10)


@pytest.fixture
def browser(tmp_path):
    if not (os.path.exists(CHROMIUM) and os.path.exists(CHROMEDRIVER)):
        pytest.skip("chromium and chromium-driver are not installed")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu", "--no-first-run"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    options.add_experimental_option("prefs", {"download.default_directory": str(downloads)})
    try:
        driver = webdriver.Chrome(service=webdriver.ChromeService(executable_path=CHROMEDRIVER), options=options)
    except WebDriverException as e:
        pytest.skip(f"chromium cannot start here: {e.msg}")
    driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads)})
    driver.downloads = downloads
    yield driver
    driver.quit()


def wait(driver, condition, timeout=15):
    # A table re-rendered while it is read leaves stale rows behind: read it again.
    return WebDriverWait(driver, timeout, ignored_exceptions=(StaleElementReferenceException,)).until(condition)


def text_of(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def table(driver, body_id):
    return [[cell.text for cell in row.find_elements(By.TAG_NAME, "td")]
            for row in driver.find_elements(By.CSS_SELECTOR, f"#{body_id} tr")]


def click(driver, element_id):
    driver.find_element(By.ID, element_id).click()


def type_into(driver, element_id, text):
    field = driver.find_element(By.ID, element_id)
    field.clear()
    field.send_keys(text)


# The fusion retriever's metrics as GET /admin/orb-stats gives them once it has served queries.
FUSION_METRICS = {
    "enabled": True, "n_anchors": 12345, "n_docs": 678, "build_time_ms": 41.6, "memory_mb": 3.24,
    "query_count": 7, "avg_bvh_ms": 2.0, "avg_bm25_ms": 4.0, "avg_keyword_ms": 1.0, "avg_fusion_ms": 0.5,
    "avg_total_ms": 7.5,
    "last_query": {"signal_contributions": {"bvh_pct": 20, "bm25_pct": 50, "keyword_pct": 30},
                   "ray_consensus": {"three": 4, "two": 3, "one": 2}},
}


def test_an_administrator_runs_the_console(served, browser, monkeypatch):
    base, boot, store = served
    d = browser
    monkeypatch.setattr(server, "_orb_stats", lambda gateway: FUSION_METRICS)
    admin_key = {"X-API-Key": boot["api_key"]}
    assert httpx.get(base + "/search", params={"query": "zebra"}, headers=admin_key, timeout=60).status_code == 200
    d.get(base + "/admin")
    assert d.title == "VEXO Admin"
    wait(d, lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-loaded") == "login")
    assert d.switch_to.active_element.get_attribute("id") == "login-user"

    # Sign in: a wrong password first, then Enter moves from name to password and signs in.
    type_into(d, "login-user", "admin")
    type_into(d, "login-pass", "wrong")
    click(d, "login-btn")
    wait(d, lambda d: text_of(d, "login-error") == "Invalid credentials")
    type_into(d, "login-user", "admin" + Keys.ENTER)
    assert d.switch_to.active_element.get_attribute("id") == "login-pass"
    type_into(d, "login-pass", ADMIN_PASSWORD + Keys.ENTER)
    # Loading waits for the corpus store's start-up (System and Performance tabs).
    wait(d, lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-loaded") == "yes", timeout=90)
    assert not d.find_element(By.ID, "login").is_displayed()
    assert (text_of(d, "who-name"), text_of(d, "who-role")) == ("admin", "(admin)")
    assert [text_of(d, i) for i in ("count-users", "count-keys", "count-orgs")] == ["1", "1", "1"]

    # Every tab shows its own content only.
    tabs = {"users": "Users", "keys": "API Keys", "audit": "Audit Log", "orgs": "Organizations",
            "backup": "Backup", "system": "System", "perf": "Performance"}
    for name, label in tabs.items():
        d.find_element(By.CSS_SELECTOR, f'.tab[data-tab="{name}"]').click()
        assert d.find_element(By.CSS_SELECTOR, ".tab.active").text == label
        shown = [s.get_attribute("id") for s in d.find_elements(By.CSS_SELECTOR, ".tab-content") if s.is_displayed()]
        assert shown == [f"tab-{name}"]
        if name == "users":
            assert table(d, "users-body")[0][:3] == ["admin", "admin", "default"]
            # The only admin cannot be deleted, so the console offers no Delete for that row.
            assert table(d, "users-body")[0][5] == "last admin"
            assert not d.find_elements(By.CSS_SELECTOR, "#users-body button.delete-user")
        elif name == "keys":
            assert table(d, "keys-body")[0][:2] == [boot["key_prefix"] + "...", "bootstrap"]
        elif name == "audit":
            assert table(d, "audit-body")
        elif name == "orgs":
            assert table(d, "orgs-body")[0][:2] == ["default", "Default Organization"]
        elif name == "backup":
            assert "Download a backup of all VEXO data" in d.find_element(By.ID, "tab-backup").text
        elif name == "system":
            wait(d, lambda d: "Version" in text_of(d, "sys-table"))
            assert text_of(d, "sys-error") == ""
            assert text_of(d, "llm-table")
            assert ["SSE Streaming", "enabled (/query/stream)"] in table(d, "sys-table")
            assert table(d, "llm-table") == [["Status", "Not configured"]]
            assert "GET /search" in text_of(d, "recent-queries")
        elif name == "perf":
            assert text_of(d, "orb-status") == "Multi-ray fusion active \u2014 3 rays: BVH spatial + BM25 + Keyword"
            assert [text_of(d, i) for i in ("orb-anchors", "orb-docs", "orb-build", "orb-memory")] == [
                "12,345", "678", "42ms", "3.2 MB"]
            assert text_of(d, "orb-queries") == "(7 queries)"
            bars = d.find_elements(By.CSS_SELECTOR, "#orb-bars .bar-row")
            assert [b.find_element(By.CLASS_NAME, "val").text for b in bars] == ["2.0ms", "4.0ms", "1.0ms", "0.5ms"]
            widths = lambda d: [b.find_element(By.CLASS_NAME, "bar").get_attribute("style") for b in bars]  # noqa: E731
            # Each bar's length is its value over the largest one.
            wait(d, lambda d: all(f"width: {x}%" in w for x, w in zip((50, 100, 25, 12.5), widths(d))))
            assert text_of(d, "sig-legend").split("\n") == ["BVH 20%", "BM25 50%", "Keyword 30%"]
            assert text_of(d, "orb-rays") == "4 docs hit by 3 rays | 3 by 2 rays | 2 by 1 ray"

    # Users: the check before sending, a name with markup characters shown as text, deletion.
    d.find_element(By.CSS_SELECTOR, '.tab[data-tab="users"]').click()
    type_into(d, "new-user", "nobody")
    click(d, "add-user-btn")
    assert text_of(d, "user-status") == "Username and password required"
    odd = "<b>ann & co</b>"
    type_into(d, "new-user", odd)
    type_into(d, "new-pass", "pw-long-enough")
    d.find_element(By.CSS_SELECTOR, '#new-role option[value="editor"]').click()
    click(d, "add-user-btn")
    wait(d, lambda d: text_of(d, "user-status") == "Created")
    wait(d, lambda d: [odd, "editor", "default"] in [row[:3] for row in table(d, "users-body")])
    assert text_of(d, "count-users") == "2"

    # Keys: create one, see it once, use it, revoke it.
    d.find_element(By.CSS_SELECTOR, '.tab[data-tab="keys"]').click()
    type_into(d, "new-key-name", "ci <key>")
    click(d, "create-key-btn")
    key = wait(d, lambda d: d.find_elements(By.ID, "new-key-value") and text_of(d, "new-key-value"))
    assert "Copy this key now. It will not be shown again." in text_of(d, "new-key")
    wait(d, lambda d: any(row[1] == "ci <key>" for row in table(d, "keys-body")))
    assert httpx.get(base + "/admin/stats", headers={"X-API-Key": key}).status_code == 200

    # A key without a name is "unnamed"; the new box replaces the old one.
    click(d, "create-key-btn")
    wait(d, lambda d: text_of(d, "new-key-value") != key)
    wait(d, lambda d: any(row[1] == "unnamed" for row in table(d, "keys-body")))

    # Audit: opening the tab loads the newest rows (the keys made since the page loaded).
    d.find_element(By.CSS_SELECTOR, '.tab[data-tab="audit"]').click()
    wait(d, lambda d: "POST /admin/api-keys" in [row[2] for row in table(d, "audit-body")])
    # A filter that matches nothing says so.
    type_into(d, "audit-action", "GET /nothing-like-this")
    click(d, "audit-filter-btn")
    wait(d, lambda d: table(d, "audit-body") == [["No audit entries match this filter."]])
    # The filter asks the server and shows only matching rows.
    type_into(d, "audit-action", "GET /admin/stats")
    click(d, "audit-filter-btn")
    # Rows of three cells or more: the table may still hold the one-cell "no entries" row.
    wait(d, lambda d: {row[2] for row in table(d, "audit-body") if len(row) > 2} == {"GET /admin/stats"})
    type_into(d, "audit-action", "POST /admin/users")
    type_into(d, "audit-user", "admin")
    click(d, "audit-filter-btn")
    wait(d, lambda d: [row[1:4] for row in table(d, "audit-body")] == [["admin", "POST /admin/users", "/admin/users"]])

    # Export CSV ignores the filters and saves the file from a window of its own.
    click(d, "audit-export-btn")
    exported = d.downloads / "audit_log.csv"
    wait(d, lambda d: exported.exists() and exported.stat().st_size > 0, timeout=30)
    lines = exported.read_text().split("\n")
    assert lines[0] == "timestamp,org_id,user_id,username,action,resource,detail,ip"
    assert len({line.split(",")[4] for line in lines[1:]}) > 1
    d.switch_to.window(d.window_handles[0])

    # Organisations: an empty id sends nothing; an empty name sends the id as the name.
    d.find_element(By.CSS_SELECTOR, '.tab[data-tab="orgs"]').click()
    type_into(d, "new-org-name", "No Id")
    click(d, "add-org-btn")
    assert store.query_audit(action="POST /admin/orgs") == []
    type_into(d, "new-org-name", "")
    type_into(d, "new-org-id", "acme")
    click(d, "add-org-btn")
    wait(d, lambda d: ["acme", "acme"] in [row[:2] for row in table(d, "orgs-body")])

    # Backup: the browser saves the archive while the page stays.
    d.find_element(By.CSS_SELECTOR, '.tab[data-tab="backup"]').click()
    click(d, "backup-btn")
    saved = d.downloads / "vexo_backup.zip"
    wait(d, lambda d: saved.exists() and not list(d.downloads.glob("*.crdownload")), timeout=30)
    assert zipfile.ZipFile(saved).namelist()[:2] == ["corpus.db", "enterprise.db"] or \
        zipfile.ZipFile(saved).namelist() == ["enterprise.db"]
    assert d.find_element(By.ID, "dashboard").is_displayed()

    # Row actions ask first, then act on their own row.
    d.find_element(By.CSS_SELECTOR, '.tab[data-tab="keys"]').click()
    row = [r for r in d.find_elements(By.CSS_SELECTOR, "#keys-body tr") if "ci <key>" in r.text][0]
    row.find_element(By.CSS_SELECTOR, "button.revoke-key").click()
    assert d.switch_to.alert.text.startswith("Revoke API key vexo_defa_")
    d.switch_to.alert.accept()
    wait(d, lambda d: any(r[1] == "ci <key>" and r[6] == "revoked" for r in table(d, "keys-body")))
    assert httpx.get(base + "/admin/stats", headers={"X-API-Key": key}).status_code == 401
    d.find_element(By.CSS_SELECTOR, '.tab[data-tab="users"]').click()
    row = [r for r in d.find_elements(By.CSS_SELECTOR, "#users-body tr") if odd in r.text][0]
    row.find_element(By.CSS_SELECTOR, "button.delete-user").click()
    assert d.switch_to.alert.text == "Delete this user?"
    d.switch_to.alert.accept()
    wait(d, lambda d: odd not in [r[0] for r in table(d, "users-body")])

    # Logout ends the session: the reloaded page shows the login panel.
    click(d, "logout-btn")
    wait(d, lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-loaded") == "login")
    assert d.find_element(By.ID, "login").is_displayed() and not d.find_element(By.ID, "dashboard").is_displayed()

    # No console errors, apart from the network line of the session probe the page makes
    # when no one is signed in (the 401 of GET /admin/stats is how it learns that).
    errors = [
        entry for entry in d.get_log("browser")
        if entry["level"] == "SEVERE" and not (entry["source"] == "network" and "/admin/stats" in entry["message"]
                                               and "401" in entry["message"])
        and not (entry["source"] == "network" and "/admin/login" in entry["message"] and "401" in entry["message"])
    ]
    assert errors == []
    # Everything the page did went through the session cookie: the audit names the admin.
    assert {a["username"] for a in store.query_audit(action="POST /admin/orgs")} == {"admin"}


def test_a_signed_in_user_without_the_admin_role_is_told_so(served, browser):
    base, boot, store = served
    d = browser
    store.create_user("vera", "viewer-password", "viewer")
    d.get(base + "/admin")
    wait(d, lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-loaded") == "login")
    type_into(d, "login-user", "vera")
    type_into(d, "login-pass", "viewer-password" + Keys.ENTER)
    wait(d, lambda d: text_of(d, "login-error") ==
         "The admin console needs the admin role. You are signed in as vera (viewer).")
    assert not d.find_element(By.ID, "dashboard").is_displayed()
    # Coming back with that session: the page says the same instead of an empty dashboard.
    d.get(base + "/admin")
    wait(d, lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-loaded") == "login")
    assert text_of(d, "login-error") == "The admin console needs the admin role."
    assert not d.find_element(By.ID, "dashboard").is_displayed()


def test_before_the_first_admin_the_sign_in_panel_says_how_to_make_one(tmp_path, monkeypatch, browser):
    """Until the first-run set-up nobody can sign in, whatever VEXO_ADMIN_PASSWORD holds: the
    panel says what to send, to this very server, and that call then opens the console."""
    d = browser
    with serving_the_console(tmp_path, monkeypatch) as (base, store):
        monkeypatch.setenv("VEXO_ADMIN_PASSWORD", ADMIN_PASSWORD)
        d.get(base + "/admin")
        wait(d, lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-loaded") == "login")
        note = d.find_element(By.ID, "first-run")
        assert note.is_displayed()
        assert text_of(d, "bootstrap-call") == f"curl -X POST {base}/admin/bootstrap"
        assert " ".join(note.text.split()) == (
            f"First run? Nobody can sign in until the first admin is made. On the server's machine, curl -X POST "
            f"{base}/admin/bootstrap makes the user admin with the password in VEXO_ADMIN_PASSWORD (or one sent as "
            '{"password": "..."}, at least 12 characters) and answers the first API key, shown once.')
        type_into(d, "login-user", "admin")
        type_into(d, "login-pass", ADMIN_PASSWORD + Keys.ENTER)
        wait(d, lambda d: text_of(d, "login-error") == "Invalid credentials")
        # What the panel says, done: the same name and password now open the console.
        assert httpx.post(base + "/admin/bootstrap", timeout=30).json()["username"] == "admin"
        type_into(d, "login-pass", ADMIN_PASSWORD + Keys.ENTER)
        wait(d, lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-loaded") == "yes", timeout=90)
        assert (text_of(d, "who-name"), text_of(d, "who-role")) == ("admin", "(admin)")
