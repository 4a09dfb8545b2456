"""What the stand-in benches share: the check that a program runs the stand-in inference server, and
a model file it can load."""
import os
import struct
import sys


def require_standin(program):
    """Ends the bench when a real inference server sits beside `program`: it would be started instead
    of the stand-in (named through VARNO_LLAMA_SERVER, which counts only when none is beside)."""
    if os.path.exists(os.path.join(os.path.dirname(program), "binaries", "llama", "llama-server")):
        sys.exit("%s has an inference server beside it, which would be started instead of the stand-in: "
                 "give the build's copy without one (build/test-program/varno)" % program)


def gguf(path):
    """A model file with only its architecture: enough for the runtime to start the stand-in."""
    def text(s):
        b = s.encode()
        return struct.pack("<Q", len(b)) + b
    with open(path, "wb") as f:
        f.write(b"GGUF" + struct.pack("<IQQ", 3, 0, 1) + text("general.architecture") + struct.pack("<I", 8)
                + text("llama"))
