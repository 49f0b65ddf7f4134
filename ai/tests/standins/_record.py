"""Stand-ins for the model packages record every call they receive as one JSON line in the
file named by STANDIN_LOG, so the tests can check what the services asked of them."""

import json
import os


def record(call, **details):
    with open(os.environ["STANDIN_LOG"], "a", encoding="utf-8") as f:
        f.write(json.dumps({"call": call, **details}, default=str) + "\n")
