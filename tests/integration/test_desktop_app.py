"""The real program under Xvfb: single instance, tray and close behaviours."""
import pytest

from desktop_harness import DesktopRun, free_port, wait_for


@pytest.fixture()
def run_factory(bin_dir, clean_env, tmp_path):
    runs = []

    def make(config, **kw):
        r = DesktopRun(bin_dir, clean_env, tmp_path / f"run{len(runs)}", config, **kw)
        runs.append(r)
        return r

    yield make
    for r in runs:
        r.stop()


def test_close_to_tray_and_second_start_shows_the_window(run_factory):
    run = run_factory({"port": free_port(), "on_close": "tray"})
    wait_for(run.visible, what="the window")
    run.close_until(lambda: not run.visible())
    second = run.start_second()
    assert second.returncode == 0
    wait_for(run.visible, what="the window to come back")
    assert run.proc.poll() is None


def test_close_with_default_behaviour_quits_and_frees_the_channel(run_factory):
    run = run_factory({"port": free_port()})
    assert run.start_second().returncode == 0  # hand-over: the channel has served "show"
    run.close_until(lambda: run.proc.poll() is not None)
    assert run.wait_exit() == 0
    # Right after the quit a new start on the same port is a first instance with a window.
    again = run_factory({"port": free_port()}, ipc_port=run.ipc_port)
    wait_for(again.visible, what="the new window")
