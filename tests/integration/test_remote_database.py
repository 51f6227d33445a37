"""The realtime-database client and the session event stream against the fake database over
HTTPS on loopback (trusted through PAGORA_CA_FILE): sign-up, writes and deletes with one
renewal of a refused token, logged failures, the streamed read's events, and no secret in
any log line."""
import os

import pytest

from connect_proxy import ConnectProxy
from fake_database import FakeDatabaseProcess, make_test_ca
from support.process import LineProcess
from support.waiting import wait_for

API_KEY = "AIzaTestKey_0123456789abcdefghijklmnopq"


@pytest.fixture(scope="module")
def tls(tmp_path_factory):
    return make_test_ca(tmp_path_factory.mktemp("ca"))


@pytest.fixture(scope="module")
def fake(tls):
    ca, cert, key = tls
    with FakeDatabaseProcess(cert, key, API_KEY) as db:
        yield db.control


class Harness(LineProcess):
    """pagora_remote_harness, READY; its listener's lines (ITEM ..., ENDED) taken in order."""

    def __init__(self, bin_dir, db_url, ca, identity, extra=(), trust=True, env_extra=None):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("PAGORA_", "QUILLON_")) and "proxy" not in k.lower()}
        env.update(env_extra or {})
        env["PAGORA_IDENTITY_URL"] = identity
        if trust:
            env["PAGORA_CA_FILE"] = ca
        super().__init__([bin_dir / "pagora_remote_harness", "--db", db_url, *extra], env=env, stderr=None)
        assert self.ready(timeout=20) == "READY"

    def __call__(self, cmd, timeout=30):
        answer = self.ask(cmd, timeout)
        assert not answer.startswith("ERR"), answer
        return answer

    def next_item(self, timeout=30):
        return self.wait_line(lambda l: l.startswith(("ITEM", "ENDED")), timeout, "listener line")

    def items_until_end(self, timeout=30, most=1000):
        out = []
        for _ in range(most):
            item = self.next_item(timeout)
            if item == "ENDED":
                return out
            out.append(item)
        raise AssertionError(f"the listener did not end after {most} items")

    def close(self):
        super().close(timeout=20)


@pytest.fixture()
def harness(fake, tls, bin_dir):
    fake.call("reset")
    made = []

    def make(**kw):
        h = Harness(bin_dir, fake.url, tls[0], fake.url, **kw)
        made.append(h)
        return h

    yield make
    for h in made:
        h.close()
    # No id token and no API key in any line the program logged or printed.
    tokens = list(fake.state()["tokens"])
    for h in made:
        for line in h.output:
            assert API_KEY not in line, line
            for t in tokens:
                assert t not in line, line


def requests(fake, kind=None):
    return [r for r in fake.state()["requests"] if kind in (None, r["kind"])]


def signed_in(make, **kw):
    h = make(**kw)
    assert h(f"signin {API_KEY}") == "OK token"
    return h


def wait_streams(fake, n, limit=10.0):
    wait_for(lambda: fake.state()["streams"] == n, limit, f"{n} open streams")


# --- sign-up -----------------------------------------------------------------------------

def test_signin_sends_the_key_and_takes_the_id_token(fake, harness):
    h = signed_in(harness)
    [signup] = requests(fake, "SIGNUP")
    assert signup["method"] == "POST" and signup["key"] == API_KEY
    assert signup["body"] == '{"returnSecureToken": true}'
    assert signup["content_type"] == "application/json"
    token = list(fake.state()["tokens"])[0]
    assert h('put rooms/r/presence {"host": true}') == "OK true"
    [put] = requests(fake, "PUT")
    assert put["auth"] == token
    assert h("delete rooms/r/presence") == "OK true"
    assert h.logs() == []


@pytest.mark.parametrize("script, key, line", [
    (None, "wrong-key", "[WebRTC] Firebase HTTP 400: {url}/v1/accounts:signUp"),
    ({"method": "SIGNUP", "status": 401}, API_KEY, "[WebRTC] 匿名認証が401。api_key/匿名認証の有効化を確認してください"),
    ({"method": "SIGNUP", "status": 500}, API_KEY, "[WebRTC] Firebase HTTP 500: {url}/v1/accounts:signUp"),
])
def test_failed_signin_gives_no_token_and_one_line(fake, harness, script, key, line):
    if script:
        fake.call("fail", **script)
    h = harness()
    assert h(f"signin {key}") == "OK none"
    assert h.logs() == [line.format(url=fake.url)]
    assert "wrong-key" not in "".join(h.output)


def test_an_untrusted_certificate_is_refused(fake, harness):
    h = harness(trust=False)
    assert h(f"signin {API_KEY}") == "OK none"
    [line] = h.logs()
    assert line.startswith("[WebRTC] 通信エラー: ") and "certificate" in line.lower(), line
    assert requests(fake, "SIGNUP") == []


# --- writes and deletes ------------------------------------------------------------------

def test_put_writes_the_one_line_form_and_delete_prunes_empty_parents(fake, harness):
    h = signed_in(harness)
    h('put rooms/r/host {"ipv6": "本é", "ipv4": "", "ipv4_port": 0, "ts": 1700000000}')
    h('put rooms/r/presence {"host": true}')
    [put, _] = requests(fake, "PUT")
    assert put["body"] == '{"ipv6": "\\u672c\\u00e9", "ipv4": "", "ipv4_port": 0, "ts": 1700000000}'
    assert put["content_type"] == "application/json" and put["raw_path"] == "/rooms/r/host.json"
    assert fake.state()["tree"] == {"rooms": {"r": {"host": {"ipv6": "本é", "ipv4": "", "ipv4_port": 0,
                                                             "ts": 1700000000},
                                                    "presence": {"host": True}}}}
    h("delete rooms/r/host")
    h("delete rooms/r/presence")
    [d1, d2] = requests(fake, "DELETE")
    assert d1["body"] == "" and d1["content_type"] == "application/json"
    assert fake.state()["tree"] is None
    assert h.logs() == []


def test_device_written_keys_stay_one_path_piece(fake, harness):
    h = signed_in(harness)
    sid = "-Nx?auth=stolen&print=silent#frag/..%2e"
    h(f'put rooms/r/sessions/{sid}/answer {{"sdp": "v=0", "type": "answer"}}')
    [put] = requests(fake, "PUT")
    assert put["raw_path"] == "/rooms/r/sessions/-Nx%3Fauth%3Dstolen%26print%3Dsilent%23frag/%2E%2E%252e/answer.json"
    assert put["auth"] == list(fake.state()["tokens"])[0]  # the key added no query of its own
    assert put["status"] == 400  # the service refuses the "." of that key: nothing was written elsewhere
    assert fake.state()["tree"] is None
    h('put rooms/r/sessions/-Nx?a&b=c/answer {"type": "answer"}')
    assert fake.state()["tree"] == {"rooms": {"r": {"sessions": {"-Nx?a&b=c": {"answer": {"type": "answer"}}}}}}


@pytest.mark.parametrize("op", ["put", "delete"])
def test_refused_token_is_renewed_once_and_the_call_repeated(fake, harness, op):
    h = signed_in(harness)
    h('put rooms/r/presence {"host": true}')
    first = list(fake.state()["tokens"])[0]
    fake.call("expire")
    assert h('put rooms/r/presence {"host": true}' if op == "put" else "delete rooms/r/presence") == "OK true"
    kind = op.upper()
    calls = [r for r in requests(fake) if r["kind"] in (kind, "SIGNUP")][-3:]
    assert [(r["kind"], r["status"]) for r in calls] == [(kind, 401), ("SIGNUP", 200), (kind, 200)]
    assert calls[0]["auth"] == first and calls[2]["auth"] != first
    assert h.logs() == ["[WebRTC] トークンを再認証しました"]
    assert fake.state()["tree"] == ({"rooms": {"r": {"presence": {"host": True}}}} if op == "put" else None)
    # Later calls use the new token at once.
    h('put rooms/r/x {"k": 1}')
    assert requests(fake, "PUT")[-1]["auth"] == calls[2]["auth"]


def test_a_second_refusal_ends_the_call_silently(fake, harness):
    h = signed_in(harness)
    fake.call("fail", method="PUT", status=401, times=2)
    assert h('put rooms/r/presence {"host": true}') == "OK false"
    assert [(r["kind"], r["status"]) for r in requests(fake)[1:]] == [("PUT", 401), ("SIGNUP", 200), ("PUT", 401)]
    assert h.logs() == ["[WebRTC] トークンを再認証しました"]


def test_failed_renewal_sends_no_second_request_and_keeps_the_token(fake, harness):
    h = signed_in(harness)
    token = list(fake.state()["tokens"])[0]
    fake.call("fail", method="DELETE", status=401)
    fake.call("fail", method="SIGNUP", status=503)
    assert h("delete rooms/r/presence") == "OK false"
    assert [(r["kind"], r["status"]) for r in requests(fake)[1:]] == [("DELETE", 401), ("SIGNUP", 503)]
    assert h.logs() == [f"[WebRTC] Firebase HTTP 503: {fake.url}/v1/accounts:signUp"]
    h("delete rooms/r/presence")
    assert requests(fake, "DELETE")[-1]["auth"] == token


@pytest.mark.parametrize("slow", ["PUT", "SIGNUP"])
def test_a_put_broken_off_ends_its_request_and_sends_nothing_after_it(fake, harness, slow):
    """A put broken off while the database is slow to answer it, or (after a refused token) slow
    to sign up again: the request under way ends unanswered, nothing follows it, nothing is
    written and nothing is logged. The next put goes through as usual."""
    h = signed_in(harness)
    if slow == "SIGNUP":
        fake.call("fail", method="PUT", status=401)
    fake.call("delay", method=slow, seconds=60)
    assert h('put_until 300 rooms/r/presence {"host": true}', timeout=20) == "OK false"
    want = [("PUT", 499)] if slow == "PUT" else [("PUT", 401), ("SIGNUP", 499)]
    wait_for(lambda: [(r["kind"], r["status"]) for r in requests(fake)[1:]] == want, 10, "the request broken off")
    assert fake.state()["tree"] is None
    assert h.logs() == []
    assert h('put_until 20000 rooms/r/presence {"host": true}') == "OK true"
    assert fake.state()["tree"] == {"rooms": {"r": {"presence": {"host": True}}}}


@pytest.mark.parametrize("status", [500, 403])
def test_other_error_status_is_logged_without_renewal(fake, harness, status):
    h = signed_in(harness)
    fake.call("fail", method="PUT", status=status)
    assert h('put rooms/r/presence {"host": true}') == "OK false"
    assert [r["kind"] for r in requests(fake)] == ["SIGNUP", "PUT"]
    assert h.logs() == [f"[WebRTC] Firebase HTTP {status}: {fake.url}/rooms/r/presence.json"]


def test_plain_calls_raise_on_401_without_a_log_line(fake, harness):
    h = signed_in(harness)
    fake.call("expire")
    assert h('put_once rooms/r/presence {"host": true}') == f"OK refused {fake.url}/rooms/r/presence.json"
    assert h("delete_once rooms/r/presence") == f"OK refused {fake.url}/rooms/r/presence.json"
    assert h.logs() == []
    assert h("reauth") == "OK true"
    h('put_once rooms/r/presence {"host": true}')
    assert fake.state()["tree"] == {"rooms": {"r": {"presence": {"host": True}}}}


# --- the event stream --------------------------------------------------------------------

SESSIONS = "rooms/r/sessions"


def listening(fake, make, path=SESSIONS, **kw):
    h = signed_in(make, **kw)
    h(f"listen {path}")
    wait_streams(fake, 1)
    return h


def test_stream_gives_sessions_at_the_depth_written(fake, harness):
    fake.call("write", path=f"{SESSIONS}/-A1", value={"offer": {"sdp": "a"}})
    fake.call("write", path=f"{SESSIONS}/__reauth__", value={"offer": {"sdp": "r"}})
    h = listening(fake, harness)
    assert h.next_item() == 'ITEM session -A1 {"offer":{"sdp":"a"}}'
    assert h.next_item() == 'ITEM session __reauth__ {"offer":{"sdp":"r"}}'
    # The end of the write that gave them follows its last session.
    h.wait_line(lambda l: l == "WRITE END", 30, "the write's end")
    assert h.output.index("WRITE END") > h.output.index('ITEM session __reauth__ {"offer":{"sdp":"r"}}')
    [stream] = requests(fake, "STREAM")
    assert stream["accept"] == "text/event-stream" and stream["auth"] == list(fake.state()["tokens"])[0]
    fake.call("write", path=f"{SESSIONS}/-B2", value={"offer": {"sdp": "b", "type": "offer"}})
    assert h.next_item() == 'ITEM session -B2 {"offer":{"sdp":"b","type":"offer"}}'
    fake.call("write", path=f"{SESSIONS}/-C3/offer", value={"sdp": "c"})
    assert h.next_item() == 'ITEM session -C3 {"offer":{"sdp":"c"}}'
    fake.call("write", method="patch", path=f"{SESSIONS}/-C3", value={"answer": {"sdp": "x", "type": "answer"}})
    assert h.next_item() == 'ITEM session -C3 {"answer":{"sdp":"x","type":"answer"}}'
    fake.call("write", path=f"{SESSIONS}/-C3/offer/sdp", value="é")
    assert h.next_item() == 'ITEM session -C3 {"offer":{"sdp":"\\u00e9"}}'
    # Keep-alive, a delete (null) and a write elsewhere give nothing; then the service closes.
    fake.call("event", event="keep-alive", data=None)
    fake.call("write", path=f"{SESSIONS}/-B2", value=None)
    fake.call("write", path="rooms/other/sessions/-Z", value={"offer": {"sdp": "z"}})
    fake.call("close")
    assert h.items_until_end() == []
    assert h.logs() == []


def test_stream_first_event_of_an_empty_node_gives_nothing(fake, harness):
    h = listening(fake, harness)
    fake.call("close")
    assert h.items_until_end() == []


def test_stream_lines_split_on_line_feeds_only(fake, harness):
    h = listening(fake, harness)
    raw = ('event: put   \r\ndata: {"path":"/-D4","data":{"offer":{"sdp":"d"}}}\r\n\r\n'
           'event:put\ndata: {"path":"/-X","data":{"offer":{}}}\n'
           'event: put\rdata: {"path":"/-Y","data":{"offer":{}}}\n'
           'data: {"path":"/-W","data":{"offer":{}}}\n'
           'event: put\ndata: {not json\n'
           'event: put\ndata: {"path":"/-E5","da')
    fake.call("raw", text=raw)
    fake.call("raw", text='ta":{"offer":{"sdp":"e"}}}\n')
    assert h.next_item() == 'ITEM session -D4 {"offer":{"sdp":"d"}}'
    assert h.next_item() == 'ITEM session -E5 {"offer":{"sdp":"e"}}'
    fake.call("raw", hex=b'event: put\ndata: {"path":"/-F","data":"\xff"}\n'.hex())
    assert h.items_until_end() == ["ITEM error line is not valid UTF-8"]


@pytest.mark.parametrize("action, args, items", [
    ("event", {"event": "cancel", "data": None}, ["ITEM error SSEキャンセル"]),
    ("expire", {}, ["ITEM reauth"]),
])
def test_stream_cancel_and_auth_revoked_end_it_with_one_signal(fake, harness, action, args, items):
    h = listening(fake, harness)
    fake.call(action, **args)
    assert h.items_until_end() == items
    if action == "expire":
        # The renewed token opens a new stream.
        assert h("reauth") == "OK true"
        h(f"listen {SESSIONS}")
        wait_streams(fake, 1)
        fake.call("close")
        assert h.items_until_end() == []


@pytest.mark.parametrize("script, item", [
    ({"method": "STREAM", "status": 401}, "ITEM reauth"),
    ({"method": "STREAM", "status": 500}, "ITEM error HTTP 500"),
    ({"method": "STREAM", "status": 404}, "ITEM error HTTP 404"),
])
def test_stream_refused_before_the_body(fake, harness, script, item):
    h = signed_in(harness)
    fake.call("fail", **script)
    h(f"listen {SESSIONS}")
    assert h.items_until_end() == [item]


def test_stream_follows_the_service_redirect(fake, harness):
    fake.call("write", path=f"{SESSIONS}/-A1", value={"offer": {"sdp": "a"}})
    fake.call("redirect", times=1)
    h = listening(fake, harness)
    assert h.next_item() == 'ITEM session -A1 {"offer":{"sdp":"a"}}'
    assert [r["status"] for r in requests(fake, "STREAM")] == [307, 200]
    fake.call("close")
    assert h.items_until_end() == []


def test_stream_stop_ends_it_without_an_item(fake, harness):
    h = listening(fake, harness)
    h("stop")
    fake.call("write", path=f"{SESSIONS}/-G", value={"offer": {"sdp": "g"}})
    assert h.items_until_end() == []


def test_stream_silent_past_the_read_time_out_fails(fake, harness):
    h = listening(fake, harness, extra=("--read-timeout-ms", "1500"))
    [item] = h.items_until_end()
    assert item == "ITEM error timed out: no data for 1.5 s"


def test_stream_with_a_refused_connection_fails_before_the_body(fake, harness, bin_dir, tls):
    import socket
    with socket.socket() as s:  # a loopback port with nobody listening
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    h = Harness(bin_dir, f"https://127.0.0.1:{port}", tls[0], fake.url)
    try:
        h(f"listen {SESSIONS}")
        [item] = h.items_until_end()
        assert item.startswith("ITEM error ") and str(port) in item
    finally:
        h.close()


def test_stream_reads_sessions_too_large_or_deep_and_a_node_past_8_mib(fake, harness):
    """The first event carries the whole node, 10 MiB here; sessions over the size or depth
    limits come as unreadable, the others as they are, and the stream goes on."""
    big = {f"-Big{i:02d}": {"offer": {"sdp": "x" * (256 * 1024)}} for i in range(40)}
    fake.call("write", path=SESSIONS, value={**big, "-Small": {"offer": {"sdp": "s"}}})
    fake.call("write_raw", path=f"{SESSIONS}/-Deep", text="[" * 300000 + "]" * 300000)
    h = listening(fake, harness)
    got = [h.next_item() for _ in range(42)]
    assert sorted(got) == sorted([f"ITEM unreadable {sid}" for sid in big] +
                                 ['ITEM session -Small {"offer":{"sdp":"s"}}', "ITEM unreadable -Deep"])
    fake.call("write_raw", path=f"{SESSIONS}/-Deep2/offer", text='{"sdp": ' + "[" * 70 + "]" * 70 + "}")
    assert h.next_item() == "ITEM unreadable -Deep2"
    fake.call("write", path=f"{SESSIONS}/-Next", value={"offer": {"sdp": "n"}})
    assert h.next_item() == 'ITEM session -Next {"offer":{"sdp":"n"}}'
    fake.call("close")
    assert h.items_until_end() == []
    assert h.logs() == []


def test_everything_works_through_an_https_proxy(fake, harness):
    """libcurl takes https_proxy from the environment: sign-up, writes and the stream go
    through the proxy's tunnel, and its "200 Connection established" is not the answer."""
    with ConnectProxy() as proxy:
        h = signed_in(harness, env_extra={"https_proxy": proxy.url, "HTTPS_PROXY": proxy.url})
        assert h('put rooms/r/presence {"host": true}') == "OK true"
        assert fake.state()["tree"] == {"rooms": {"r": {"presence": {"host": True}}}}
        fake.call("write", path=f"{SESSIONS}/-A1", value={"offer": {"sdp": "a"}})
        h(f"listen {SESSIONS}")
        assert h.next_item() == 'ITEM session -A1 {"offer":{"sdp":"a"}}'
        fake.call("close")
        assert h.items_until_end() == []
        assert h("delete rooms/r/presence") == "OK true"
        assert h.logs() == []
        target = fake.url.split("//", 1)[1]
        assert proxy.connects.count(target) >= 4, proxy.connects  # sign-up, put, stream, delete
