"""The tool gateway's start-up state for the command line, which runs the gateway's own work
(ingest, search, ask, sources) without serving it. The gateway module loads the MCP library to
declare its tools, half a second and 40 MB that a command would pay and never use; here the same
compiled work reads its store, term graph and composer from this module instead.

Bound when imported; a process that then loads the gateway module binds that one again.
"""

import sys

from vexo_retrieval import _tool_gateway as _native


class ToolError(Exception):
    """Raised when the gateway's work fails in a way its caller may mend."""


_source_mgr = None
_expander = None
_answer_composer = None
_initialized = False
_composer_problem = None

# Repository addresses on this host are cloned with git even without the ".git" ending.
_CODE_HOST = "github.com"

_native.bind(sys.modules[__name__])
