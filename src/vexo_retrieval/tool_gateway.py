"""The tool gateway: VEXO's tools and resources for AI agents over the Model Context Protocol.

The functions below are declarations for the MCP library, which reads their names, parameters,
type hints and documentation texts to describe the tools; the work of each is one call into the
compiled ``_tool_gateway``. Run it with ``python -m vexo_retrieval.tool_gateway`` (stdio).
"""

import sys

if __name__ == "__main__":
    # Run as a script: the compiled part and other importers must find this same module.
    sys.modules.setdefault("vexo_retrieval.tool_gateway", sys.modules[__name__])

try:
    from fastmcp import FastMCP
    from fastmcp.exceptions import ToolError

    _MCP_FLAVOR = "fastmcp"
    _HAS_MCP = True
except ImportError:
    try:
        from mcp.server.fastmcp import FastMCP

        _MCP_FLAVOR = "mcp-sdk"
        _HAS_MCP = True
    except ImportError:
        FastMCP = None
        _MCP_FLAVOR = None
        _HAS_MCP = False


class ToolError(Exception):
    """Raised when a tool encounters an error."""


# Start-up state, set once by _ensure_init.
_source_mgr = None
_expander = None
_answer_composer = None
_initialized = False

# Repository addresses on this host are cloned with git even without the ".git" ending.
_CODE_HOST = "github.com"

from vexo_retrieval import _tool_gateway as _native  # noqa: E402

_native.bind(sys.modules[__name__])


def _ensure_init():
    """Creates the corpus store, the term graph and the answer composer once per process."""
    _native.ensure_init()


if _HAS_MCP:
    from typing import Annotated

    from pydantic import Field

    from vexo_retrieval import __version__

    # Parameter descriptions shared by several tools: agents read them in each tool's input schema.
    _Query = Annotated[str, Field(description="What to look for, in plain words.")]
    _TopK = Annotated[int, Field(description="How many ranked results to return (at most 1000).")]
    _SessionId = Annotated[str | None, Field(description="Session the entry belongs to; null for none.")]

    _mcp_kwargs = {"instructions": "The memory layer for AI agents. Search documents, store facts, recall knowledge."}
    mcp = FastMCP("VEXO", **_mcp_kwargs)

    @mcp.tool()
    def search(query: _Query, top_k: _TopK = 20) -> list[dict]:
        """Search your indexed documents. Returns ranked results with title, text snippet, score, and source.

        Use this to find information in documents you've previously ingested.
        """
        return _native.search(query, top_k)

    @mcp.tool()
    def query(
        query: Annotated[str, Field(description="The question to answer from the indexed documents.")],
        top_k: _TopK = 20,
    ) -> dict:
        """Search documents and optionally generate an LLM answer with citations.

        Returns search results plus an AI-generated answer if an LLM is configured.
        """
        return _native.query(query, top_k)

    @mcp.tool()
    def ingest(
        paths: Annotated[list[str], Field(description="Files, directories, git repository URLs or web page URLs to add.")],
        name: Annotated[
            str | None, Field(description="Source name for every path of the call; null names each path after its last component.")
        ] = None,
    ) -> dict:
        """Add files, directories, git repos, or URLs to the knowledge base.

        Examples:
          ingest(paths=["/path/to/docs"])
          ingest(paths=["https://github.com/user/repo.git"], name="my-repo")
          ingest(paths=["https://example.com/docs"], name="website")
        """
        return _native.ingest(paths, name)

    @mcp.tool()
    def list_sources() -> list[dict]:
        """List all indexed sources with chunk counts."""
        return _native.list_sources()

    @mcp.tool()
    def delete_source(name: Annotated[str, Field(description="Name of the source to remove, as list_sources shows it.")]) -> dict:
        """Remove a source and all its chunks from the knowledge base."""
        return _native.delete_source(name)

    @mcp.tool()
    def get_stats() -> dict:
        """Server statistics: chunks, sources, index health, pipeline info."""
        return _native.get_stats()

    @mcp.tool()
    def store_memory(
        text: Annotated[str, Field(description="The fact or observation to remember.")],
        tags: Annotated[list[str] | None, Field(description="Tags to file the memory under, for filtering.")] = None,
        session_id: _SessionId = None,
    ) -> dict:
        """Store a fact or observation as a searchable memory.

        Memories become searchable alongside your documents via the same
        retrieval pipeline. Use tags for filtering.

        Examples:
          store_memory("The client's budget is $50K", tags=["budget", "client"])
          store_memory("User prefers Python over JavaScript", tags=["preferences"])
          store_memory("Meeting scheduled for March 15", tags=["calendar"])
        """
        return _native.store_memory(text, tags, session_id)

    @mcp.tool()
    def recall_memory(
        query: Annotated[str, Field(description="What to recall, in plain words.")],
        limit: Annotated[int, Field(description="How many memories to return at most.")] = 5,
        tags: Annotated[list[str] | None, Field(description="Only memories with at least one of these tags.")] = None,
    ) -> list[dict]:
        """Recall stored memories by similarity.

        Searches facts you previously stored. Returns ranked results.

        Examples:
          recall_memory("budget") -> returns budget-related facts
          recall_memory("user preferences", tags=["preferences"])
        """
        return _native.recall_memory(query, limit, tags)

    @mcp.tool()
    def search_explain(query: _Query, top_k: _TopK = 20) -> dict:
        """Search with per-result score breakdown.

        Returns results with signal decomposition: base_score, density,
        compound, phrase, title, filename, all_present, absence_penalty.
        Use this to understand why results ranked the way they did.
        """
        return _native.search_explain(query, top_k)

    @mcp.tool()
    def set_weights(
        weights: Annotated[dict, Field(description="Signal name to weight (a float >= 0); signals not given keep their weight.")],
    ) -> dict:
        """Set fine-score signal weights for tuning retrieval quality.

        Valid keys: density, compound, phrase, title, filename_exact,
        filename_sub, all_present, absence_penalty. Values are floats >= 0.

        Examples:
          set_weights({"phrase": 0.8})   # boost phrase matching
          set_weights({"title": 2.0})    # boost title matches
          set_weights({"density": 0.1})  # reduce density weight
        """
        return _native.set_weights(weights)

    @mcp.tool()
    def get_weights() -> dict:
        """Get current fine-score signal weights."""
        return _native.get_weights()

    @mcp.tool()
    def set_source_authority(
        source_file: Annotated[str, Field(description="The source file whose results to weight, e.g. sow.pdf.")],
        weight: Annotated[float, Field(description="Authority weight: 1.0 neutral, above ranks higher, below ranks lower.")] = 1.0,
        category: Annotated[str, Field(description="Category label to group the file under, e.g. authoritative.")] = "custom",
    ) -> dict:
        """Set authority weight for a source file.

        Higher weight = results from this source rank higher.
        Default weight is 1.0. Typical range: 0.5 (low priority) to 2.0 (high priority).

        Examples:
          set_source_authority("sow.pdf", weight=1.25, category="authoritative")
          set_source_authority("template.docx", weight=0.85, category="reference")
        """
        return _native.set_source_authority(source_file, weight, category)

    @mcp.tool()
    def get_authority_summary() -> dict:
        """Get source authority summary: categories, weights, file counts."""
        return _native.get_authority_summary()

    @mcp.tool()
    def set_working_memory(
        key: Annotated[str, Field(description="Name of the entry in working memory.")],
        value: Annotated[str, Field(description="Text to keep under the key; replaces an earlier value.")],
        session_id: _SessionId = None,
    ) -> dict:
        """Store a key-value pair in working memory (session scratchpad).

        Working memory is for temporary state during multi-step tasks.
        Values persist, across restarts too, until overwritten under the same key.

        Examples:
          set_working_memory("task_status", "step 2 of 5")
          set_working_memory("intermediate_result", "42 matching documents found")
        """
        return _native.set_working_memory(key, value, session_id)

    @mcp.tool()
    def get_working_memory(
        key: Annotated[str, Field(description="Name of the entry to read.")],
        session_id: _SessionId = None,
    ) -> dict:
        """Retrieve a value from working memory.

        Returns the stored value or null if not found.
        """
        return _native.get_working_memory(key, session_id)

    @mcp.resource("vexo://stats", mime_type="application/json")
    def resource_stats() -> str:
        """Server statistics as structured data."""
        return _native.resource_stats()

    @mcp.resource("vexo://sources", mime_type="application/json")
    def resource_sources() -> str:
        """Source list with chunk counts."""
        return _native.resource_sources()

    # Clients show the server's version in their logs: it is this package's, not the MCP library's.
    if hasattr(mcp, "_mcp_server"):
        mcp._mcp_server.version = __version__


class _ProtocolStdout:
    """sys.stdout while MCP speaks over stdio: text lines go to standard error, while `buffer`
    (which the MCP library writes the protocol to) stays the real standard output."""

    def __init__(self, stdout, console):
        self.buffer = stdout.buffer
        self._console = console
        self.encoding = getattr(console, "encoding", "utf-8")

    def write(self, text):
        return self._console.write(text)

    def writelines(self, lines):
        self._console.writelines(lines)

    def flush(self):
        self._console.flush()

    def isatty(self):
        return False

    def fileno(self):
        return self._console.fileno()


def _console_to_stderr():
    if not isinstance(sys.stdout, _ProtocolStdout):
        sys.stdout = _ProtocolStdout(sys.stdout, sys.stderr)


def run_mcp(transport="stdio"):
    """Starts the gateway's services, then serves MCP on `transport` until the client leaves."""
    if not _HAS_MCP:
        print("ERROR: MCP dependencies not installed.", file=sys.stderr)
        print('Install with: pip install "getvexo[mcp]"', file=sys.stderr)
        print("  or: pip install fastmcp", file=sys.stderr)
        sys.exit(1)
    if transport == "stdio":
        _console_to_stderr()
    _ensure_init()
    print(f"VEXO MCP Server starting (transport={transport})...", file=sys.stderr)
    mcp.run(transport=transport)


if __name__ == "__main__":
    run_mcp()
