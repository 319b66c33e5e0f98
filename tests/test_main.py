import subprocess
import sys


def test_main_indexes_a_folder_and_prints_hits(tmp_path):
    (tmp_path / "notes.md").write_text("Alpha paragraph about zebras.\n\nBeta paragraph about lions.\n")
    out = subprocess.run([sys.executable, "-m", "vexo_retrieval", "--corpus", str(tmp_path), "zebras"],
                         capture_output=True, text=True, check=True).stdout
    assert "indexed 2 passages" in out
    assert "1." in out and "notes.md" in out and "lions" not in out


def test_main_without_text_files_fails_clearly(tmp_path):
    out = subprocess.run([sys.executable, "-m", "vexo_retrieval", "--corpus", str(tmp_path)],
                         capture_output=True, text=True)
    assert out.returncode == 1 and "nothing to index" in out.stderr
