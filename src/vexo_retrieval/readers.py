"""Document format readers: the extension sets, availability flags, reader table and ``read_file``.

The behaviour is compiled (``_readers_native``); this module only binds its names, so that callers
and tests can rebind a flag, a limit, ``_READERS`` or a picture service here and be obeyed.
"""

from vexo_retrieval import _readers_native

globals().update({name: value for name, value in vars(_readers_native).items() if not name.startswith("__")})
del _readers_native

if __name__ == "__main__":
    import sys

    _script_main(sys.argv[1:])
