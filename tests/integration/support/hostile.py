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


def nested_members(limit=65000, depth=32, per_level=9, first=None):
    """A JSON object text nested `depth` objects deep (the data channel's most), each level
    holding the next one first and then short-keyed string members up to `per_level` in all,
    the strings as long as fit in `limit` bytes; the outermost begins with the members of
    `first`. A request-sized message whose every level is read after a whole subtree."""
    def text(pad):
        inner = None
        for level in range(depth):
            members = [] if inner is None else [f'"n":{inner}']
            members += [f'"m{k}":"{"x" * pad}"' for k in range(per_level - len(members))]
            if level == depth - 1:
                members = [f"{json.dumps(k)}:{json.dumps(v)}" for k, v in (first or {}).items()] + members
            inner = "{" + ",".join(members) + "}"
        return inner

    strings = depth * (per_level - 1) + 1
    pad = max(0, (limit - len(text(0))) // strings)
    while pad > 0 and len(text(pad)) > limit:
        pad -= 1
    return text(pad)
