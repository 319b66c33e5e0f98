"""One rule for the names callers give, at every door that takes one: no C0 or DEL, no C1, no
line or paragraph separator, and nothing Unicode calls default-ignorable (the bidirectional
controls among them); any other character, in any script, passes, and so do the joiners, the
variation selectors and an emoji tag sequence. The doors took U+0085, U+009B, the right-to-left
override and U+2028: the console showed them raw, so a name with an override read backwards in
the Users table and the audit trail and one user could pass for another; they then took U+200B,
U+FEFF and the tag characters, which render as nothing, so two names that look the same differed."""

import asyncio
import contextlib
import os
import subprocess
import sys
from types import SimpleNamespace

import pytest
from fastapi.testclient import TestClient
from mcp import ClientSession, StdioServerParameters
from mcp.client.sse import sse_client
from mcp.client.stdio import stdio_client

from test_enterprise_http import ADMIN_PASSWORD, fresh_gateway
from test_mcp_transport import serving_over_http
from vexo_retrieval import server

# Each refused class at its edges, with the characters just outside them: code -> (character,
# whether a name may hold it). U+200C and U+200D (joiners) pass: scripts and emoji need them. A
# tag character between letters is refused; in the flag of Scotland (ORDINARY) it passes.
CHARACTERS = {
    "U+001F": ("\x1f", False), "U+0020": (" ", True), "U+007E": ("~", True), "U+007F": ("\x7f", False),
    "U+0080": ("\x80", False), "U+0085": ("\x85", False), "U+009B": ("\x9b", False), "U+009F": ("\x9f", False),
    "U+00A0": ("\xa0", True), "U+00A1": ("\xa1", True),
    "U+061B": ("\u061b", True), "U+061C": ("\u061c", False), "U+061D": ("\u061d", True),
    "U+200C": ("\u200c", True), "U+200D": ("\u200d", True), "U+200E": ("\u200e", False),
    "U+200F": ("\u200f", False), "U+2010": ("\u2010", True),
    "U+2027": ("\u2027", True), "U+2028": ("\u2028", False), "U+2029": ("\u2029", False),
    "U+202A": ("\u202a", False), "U+202E": ("\u202e", False), "U+202F": ("\u202f", True),
    "U+2065": ("\u2065", False), "U+2066": ("\u2066", False), "U+2069": ("\u2069", False),
    "U+206A": ("\u206a", False), "U+206F": ("\u206f", False), "U+2070": ("\u2070", True),
    # Invisible: default-ignorable, or (U+FFF9) an annotation mark shown as nothing.
    "U+00AD": ("\u00ad", False), "U+034F": ("\u034f", False), "U+180E": ("\u180e", False),
    "U+200B": ("\u200b", False), "U+2060": ("\u2060", False), "U+2062": ("\u2062", False),
    "U+3164": ("\u3164", False), "U+FEFF": ("\ufeff", False), "U+FFF9": ("\ufff9", False),
    "U+FFFC": ("\ufffc", True), "U+E0041": ("\U000e0041", False),
    # Variation selectors pass.
    "U+FE0F": ("\ufe0f", True), "U+E0100": ("\U000e0100", True),
}
SCOTLAND = "\U0001f3f4\U000e0067\U000e0062\U000e0073\U000e0063\U000e0074\U000e007f"
ORDINARY = ["caf\u00e9", "\u6771\u4eac", "\U0001f993 zebra", "e\u0301t\u00e9", "\U0001f469\u200d\U0001f4bb",
            f"{SCOTLAND} team"]
NAMES = [f"ab{char}cd" for char, _ in CHARACTERS.values()] + ORDINARY


def expected(what):
    """name -> None (taken) or the refusal's text."""
    answers = {f"ab{char}cd": None if taken else f"{what} must not hold control characters (it holds {code})"
               for code, (char, taken) in CHARACTERS.items()}
    return {**answers, **{name: None for name in ORDINARY}}


@pytest.fixture(scope="module")
def places(tmp_path_factory):
    root = tmp_path_factory.mktemp("names")
    docs = root / "docs"
    docs.mkdir()
    (docs / "zebra.txt").write_text("Zebras graze on the savanna.\n")
    return SimpleNamespace(root=root, docs=docs)


@pytest.fixture(scope="module")
def web(places):
    with pytest.MonkeyPatch.context() as mp:
        fresh_gateway(mp, places.root / "web")
        mp.setenv("VEXO_INGEST_ROOTS", str(places.root))
        client = TestClient(server.create_app(enterprise=True))
        client.headers["X-API-Key"] = client.post("/admin/bootstrap", json={"password": ADMIN_PASSWORD}).json()["api_key"]
        yield client


def web_answers(client, path, body):
    answers = {}
    for i, name in enumerate(NAMES):
        answer = client.post(path, json=body(name, i))
        assert answer.status_code in (200, 400), answer.text
        answers[name] = None if answer.status_code == 200 else answer.json()["detail"]
    return answers


# door -> (the route, its body for a name, the field the refusal names)
WEB_DOORS = {
    "user name": ("/admin/users", lambda name, i: {"username": name, "password": "long-enough-password"}, "Username"),
    "organisation id": ("/admin/orgs", lambda name, i: {"org_id": name, "name": "Named"}, "Organization id"),
    "organisation name": ("/admin/orgs", lambda name, i: {"org_id": f"org-{i}", "name": name}, "Organization name"),
    "key name": ("/admin/api-keys", lambda name, i: {"name": name}, "Key name"),
}


@pytest.mark.parametrize("door", list(WEB_DOORS))
def test_the_web_routes_hold_names_to_one_rule(web, door):
    path, body, what = WEB_DOORS[door]
    assert web_answers(web, path, body) == expected(what)


def test_the_web_ingest_holds_its_source_name_to_the_rule(web, places):
    answers = web_answers(web, "/ingest", lambda name, i: {"paths": [str(places.docs)], "name": name})
    assert answers == expected("Source name")
    listed = {source["name"] for source in web.get("/sources").json()["sources"]} & set(NAMES)
    assert listed == {name for name, refusal in expected("Source name").items() if refusal is None}


def test_a_source_named_after_its_folder_shows_its_controls_and_its_backup_restores(web, places):
    """A folder's name may hold anything but "/" and NUL: the source named after it writes the
    characters no name may hold as their bytes' escapes (as a byte that is no UTF-8 is written),
    so the name obeys the rule and a backup holding it restores."""
    folder = places.root / "notes\u202e\x85\u200b caf\u00e9"
    folder.mkdir()
    (folder / "okapi.txt").write_text("Okapis live in the rainforest.\n")
    answer = web.post("/ingest", json={"paths": [str(folder)]})
    assert answer.status_code == 200, answer.text
    shown = "notes\\xe2\\x80\\xae\\xc2\\x85\\xe2\\x80\\x8b caf\u00e9"
    assert answer.json()["source_names"] == [shown]
    restored = web.post("/admin/restore", content=web.post("/admin/backup").content)
    assert restored.status_code == 200, restored.text
    assert shown in {source["name"] for source in web.get("/sources").json()["sources"]}


# ---- the tool over both of its transports, and the command line ------------------------------------


async def tool_answers(connected, docs):
    answers = {}
    async with connected as (read, write, *_):
        async with ClientSession(read, write) as session:
            await session.initialize()
            for name in NAMES:
                result = await session.call_tool("ingest", {"paths": [str(docs)], "name": name})
                # The MCP library puts its own words before a tool's error.
                answers[name] = result.content[0].text.removeprefix("Error executing tool ingest: ") if result.isError else None
    return answers


@pytest.mark.parametrize("transport", ["stdio", "sse"])
def test_the_ingest_tool_holds_its_source_name_to_the_rule(places, tmp_path, transport):
    env = dict(os.environ, VEXO_DATA_DIR=str(tmp_path / "data"))
    with contextlib.ExitStack() as stack:
        if transport == "stdio":
            errors = stack.enter_context(open(tmp_path / "stderr.log", "w"))
            params = StdioServerParameters(command=sys.executable, args=["-m", "vexo_retrieval.tool_gateway"], env=env)
            connected = stdio_client(params, errlog=errors)
        else:
            connected = sse_client(stack.enter_context(serving_over_http(env, tmp_path / "sse.log")) + "/sse")
        answers = asyncio.run(asyncio.wait_for(tool_answers(connected, places.docs), 300))
    assert answers == expected("Source name")


def test_the_command_lines_name_holds_to_the_rule(places, tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "VEXO_DATA_DIR"}
    env["VEXO_DATA_DIR"] = str(tmp_path / "data")
    answers = {}
    for name in NAMES:
        done = subprocess.run([sys.executable, "-m", "vexo_retrieval", "ingest", str(places.docs), "--name", name],
                              capture_output=True, text=True, timeout=120, env=env)
        assert "Traceback" not in done.stderr
        answers[name] = None if done.returncode == 0 else done.stderr.splitlines()[-1].removeprefix("vexo: ")
    assert answers == expected("Source name")
