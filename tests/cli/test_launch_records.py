"""Launch records: start records the direct server it launched under
/run/zarv; stop, restart, remove and status NAME reach that process by its
record while it is the one launched, a server registered again is still
reached by its name, and start launches one server however many starts run
at once."""

import fcntl
import json
import os
import subprocess

from fixtures import (DEFAULT_ACSERVER, DIRECT_RESTARTED, DIRECT_RESTARTING, DIRECT_STARTED, DIRECT_STARTING,
                      DIRECT_STOPPED, DIRECT_STOPPING, LOCK_WAITING, REMOVE_QUESTION, add_answers, holder_text,
                      name_lock, server_argv, standin_record, write_text)
from sandbox import ZARV, SandboxTest, is_alive


class LaunchRecords(SandboxTest):
    """start records the direct server it launched under /run/zarv; stop,
    restart, remove and status NAME reach that process by its record while
    it is the one launched, and start launches one server however many
    starts run at once."""

    # What a start of "a" waits for while another start of it is launching.
    LOCK = name_lock("a")

    def setUp(self):
        super().setUp()
        self.box.install_standin(DEFAULT_ACSERVER)
        self.old = standin_record("a")
        self.new = dict(self.old, cfg=self.old["cfg"] + ".new")
        write_text(self.new["cfg"], "[SERVER]\nNAME=a\n")

    def start_and_register_again(self):
        self.box.write_registry(json.dumps({"a": self.old}))
        self.assertRun(self.box.zarv("start", "a"), 0, DIRECT_STARTING.format("a") + DIRECT_STARTED)
        [pid] = self.box.wait_for_process(server_argv(self.old))
        result = self.box.zarv("add", input=add_answers("a", self.new["cfg"], self.new["entry"]))
        self.assertIn(f"⚠️ 手動サーバー 'a' は以前の設定のまま実行中です (PID {pid})。"
                      "新しい設定で動かすには zarv restart 'a' を実行してください。\n", result.stdout.decode())
        return pid

    def test_a_server_registered_again_is_still_reached_by_its_name(self):
        pid = self.start_and_register_again()
        status = self.box.zarv("status", "a")
        self.assertRun(status, 0)
        self.assertIn(f"    プロセス: PID {pid}  ユーザー: root  開始時刻: ", status.stdout.decode())
        # Running under the name: no second copy.
        self.assertRun(self.box.zarv("start", "a"), 0,
                       DIRECT_STARTING.format("a") + f"⚠️ 手動サーバー 'a' はすでに起動しています (PID {pid})。\n")
        self.assertRun(self.box.zarv("stop", "a"), 0, DIRECT_STOPPING.format("a") + DIRECT_STOPPED)
        self.assertFalse(is_alive(pid))
        self.assertRun(self.box.zarv("status", "a"), 3)

    def test_restart_replaces_the_old_process_with_the_new_settings(self):
        pid = self.start_and_register_again()
        self.assertRun(self.box.zarv("restart", "a"), 0, DIRECT_RESTARTING.format("a") + DIRECT_RESTARTED)
        self.assertFalse(is_alive(pid))
        self.assertEqual(self.box.processes_running(server_argv(self.old)), [])
        self.box.wait_for_process(server_argv(self.new))

    def test_remove_stops_it_too(self):
        pid = self.start_and_register_again()
        result = self.box.zarv("remove", "a", input="y\n")
        self.assertRun(result, 0, REMOVE_QUESTION.format("a") + DIRECT_STOPPING.format("a") + "✅ 'a' の登録を削除しました。\n")
        self.assertFalse(is_alive(pid))

    def test_a_record_of_a_process_id_used_again_reaches_nothing(self):
        other = self.box.spawn(["sleep", "1000"])
        os.makedirs("/run/zarv", mode=0o700)
        with open("/run/zarv/launches.json", "w") as f:
            # The right process ID, and a start time it never had.
            json.dump({"a": {"pid": other, "start_ticks": 1, "argv": server_argv(self.old)}}, f)
        os.chmod("/run/zarv/launches.json", 0o600)
        self.box.write_registry(json.dumps({"a": self.new}))
        self.assertRun(self.box.zarv("status", "a"), 3)
        self.assertRun(self.box.zarv("stop", "a"), 0, DIRECT_STOPPING.format("a") + DIRECT_STOPPED)
        self.assertTrue(is_alive(other))

    def test_starts_released_together_launch_one_server(self):
        self.box.write_registry(json.dumps({"a": self.old}))
        os.makedirs(os.path.dirname(self.LOCK), mode=0o700)
        starts = []
        with open(self.LOCK, "w") as lock:
            os.chmod(self.LOCK, 0o600)
            fcntl.flock(lock, fcntl.LOCK_EX)
            for _ in range(10):
                starts.append(subprocess.Popen([ZARV, "start", "a"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                               env=self.box.env(), cwd=self.box.scratch))
            # Released once all ten wait for the lock, as each says after a
            # second, naming this test as the holder.
            waiting = DIRECT_STARTING.format("a") + LOCK_WAITING.format("a", holder_text(os.getpid()))
            for start in starts:
                self.assertEqual(start.stdout.readline().decode() + start.stdout.readline().decode(), waiting)
            fcntl.flock(lock, fcntl.LOCK_UN)
        outputs = []
        for start in starts:
            out, err = start.communicate(timeout=60)
            self.assertEqual((start.returncode, err), (0, b""), out)
            outputs.append(waiting + out.decode())
        [pid] = self.box.wait_for_process(server_argv(self.old))
        already = waiting + f"⚠️ 手動サーバー 'a' はすでに起動しています (PID {pid})。\n"
        self.assertEqual(sorted(outputs), sorted([waiting + DIRECT_STARTED] + [already] * 9))
