"""A phone that vanishes without a word (its process killed) in network namespaces: the host
finds the connection failed through its keep-alive checks, about 50 s later, ends the session
and deletes its record; meanwhile other phones are served, and a phone that never opens its
channel is timed out. Every session's WebRTC element (with its threads) goes with it. This
suite takes about a minute, so it is a CTest test of its own that runs beside the others (see
test_remote_e2e.py)."""
import pytest

import netns
from remote_rig import RemoteRig
from support.books import make_mixed_library
from support.waiting import wait_for

pytestmark = pytest.mark.skipif(not netns.available(),
                                reason="needs root (CAP_NET_ADMIN) to make network namespaces")


def test_a_killed_phone_ends_its_session_and_its_record_goes(tmp_path, bin_dir):
    lib = make_mixed_library(tmp_path / "lib", pages=2)
    with RemoteRig(tmp_path, bin_dir, lib, phones=["phone", "other"]) as rig:
        gone = rig.phone()
        sid = rig.connect(gone)
        assert gone.read([{"id": 1, "type": "status", "token": rig.token}])["frames"][0]["status"] == 200
        gone.kill()
        # While the host has not yet noticed, another phone is served as usual, and one never
        # takes its answer.
        other = rig.phone("other")
        rig.connect(other)
        assert other.read([{"id": 1, "type": "status", "token": rig.token}])["frames"][0]["status"] == 200
        silent = rig.phone("other")
        unanswered = rig.write_offer(silent.offer())
        rig.answer_of(unanswered)
        assert rig.session(sid) is not None
        rig.wait_gone(sid, 90)
        rig.wait_log(f"[WebRTC] タイムアウト: {unanswered[:8]}", timeout=40)
        rig.wait_gone(unanswered, 15)
        other.call("close")
        wait_for(lambda: rig.harness.command("pipelines").split()[2] == "0", 30, "every session's element to go")
