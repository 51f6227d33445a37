"""Start-up of the real program: failures end it with exit status 1 before any window."""
import shutil
import subprocess

import pytest


@pytest.fixture()
def program(bin_dir, tmp_path):
    """A copy of the program in a folder of its own, which is then its program folder."""
    prog_dir = tmp_path / "prog"
    prog_dir.mkdir()
    exe = prog_dir / "pagora"
    shutil.copy2(bin_dir / "pagora", exe)
    return exe


def run(exe, env):
    env = dict(env, QT_QPA_PLATFORM="offscreen")
    return subprocess.run([str(exe)], env=env, capture_output=True, timeout=30)


@pytest.mark.parametrize("port", ["abc", "", "  ", "0", "70000", "-1", "20000x"])
def test_bad_ipc_port_ends_with_status_1(program, clean_env, tmp_path, port):
    # The application folder is fixed before the port is read, so a deep chain is created
    # even by a process that then stops.
    app = tmp_path / "a" / "b" / "c"
    env = dict(clean_env, QUILLON_IPC_PORT=port, QUILLON_APP_DIR=str(app))
    result = run(program, env)
    assert result.returncode == 1
    assert app.is_dir()
    assert not (app / "pagora_config.json").exists()


def test_app_dir_naming_a_file_ends_with_status_1(program, clean_env, tmp_path):
    plain = tmp_path / "plain-file"
    plain.write_text("x")
    result = run(program, dict(clean_env, QUILLON_APP_DIR=str(plain)))
    assert result.returncode == 1


def test_help_page_that_is_not_utf8_ends_with_status_1(program, clean_env, tmp_path):
    (program.parent / "help.html").write_bytes(b"<html>\xff\xfe</html>")
    result = run(program, dict(clean_env, QUILLON_APP_DIR=str(tmp_path / "app"),
                               QUILLON_IPC_PORT="1"))
    assert result.returncode == 1
