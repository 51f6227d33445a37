"""What hostile peers send, shared by the tests and the benchmarks."""
import json


def many_members(limit=65000, first=None):
    """A JSON object text of as many short members as fit in `limit` bytes (about 7,000 for
    64 KiB), after the members of `first` (a dict, written first): a request-sized message
    whose reading costs the most per byte."""
    members = [f"{json.dumps(k)}:{json.dumps(v)}" for k, v in (first or {}).items()]
    size = sum(len(m) + 1 for m in members) + 1
    n = 0
    while True:
        m = f'"{n:x}":{n % 10}'
        if size + len(m) + 1 > limit:
            break
        members.append(m)
        size += len(m) + 1
        n += 1
    return "{" + ",".join(members) + "}"
