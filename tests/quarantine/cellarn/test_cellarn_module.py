"""The scripting module _cellarn on Debian's python3: the typical flow, argument
errors, the constant table and the one store worker the module shares."""
import os
import shutil
import subprocess

import pytest
from wait_until import HANG_LIMIT, wait_until

import cellarn  # noqa: F401  registers the proxy types, so boxes are freed
import _cellarn as c

SOURCE_DIR = os.environ["CELLARN_SOURCE_DIR"]
BIN_TOOL = os.environ["CELLARN_BIN_TOOL"]


@pytest.fixture
def root(tmp_path, monkeypatch):
    monkeypatch.setenv("ZELMOR_ROOT", str(tmp_path))
    (tmp_path / "etc/zelmor").mkdir(parents=True)
    (tmp_path / "var/spool").mkdir(parents=True)
    setting = tmp_path / "etc/zelmor/cellarn.conf"
    shutil.copy(os.path.join(SOURCE_DIR, "tests/quarantine/cellarn/test-key.conf"), setting)
    setting.chmod(0o600)
    return tmp_path


def tool(*args):
    return subprocess.run([BIN_TOOL, *map(str, args)], capture_output=True, text=True, check=True,
                          env=os.environ).stdout


def threads():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return -1


def test_typical_flow_saves_files_into_a_bin(root):
    bin_dir = root / "bin"
    bin_dir.mkdir()
    tool("create", bin_dir, "kldb")
    files = root / "files"
    files.mkdir()
    (files / "a.exe").write_bytes(b"first infected file")
    (files / "b.exe").write_bytes(b"second infected file")

    s = c.CreateSafeSave()
    assert s is not None
    assert c.ISafeSave_OpenBin(s, str(bin_dir), "kldb") == c.ZELMOR_S_OK
    box = c.new_S64ptr()
    ids = []
    for name in ("a.exe", "b.exe"):
        assert c.ISafeSave_SaveFileToBin(s, str(files), name, "EICAR-Test", 1700000000, box) == c.ZELMOR_S_OK
        ids.append(c.S64ptr_value(box))
    assert c.ISafeSave_CloseBin(s) == c.ZELMOR_S_OK
    assert c.ISafeSave_SaveFileToBin(s, str(files), "a.exe", "T", 1, box) == c.ZELMOR_TESK_ERROR_DB_OPERATION
    assert c.IVeskUnknown2_Release(s) == 0
    c.delete_S64ptr(box)

    assert len(set(ids)) == 2 and min(ids) > 0
    listed = [line.split("\t") for line in tool("list", bin_dir, "kldb").splitlines()]
    assert sorted((row[2], row[3], row[4]) for row in listed) == [
        ("a.exe", "EICAR-Test", "1700000000"), ("b.exe", "EICAR-Test", "1700000000")]


@pytest.mark.skipif(os.geteuid() != 0, reason="a link of another user needs root to make")
def test_source_folder_reached_through_another_users_link_is_refused(root):
    # The folder named holds a link that uid nobody owns to root's folder of files
    # with the same names: the save would store root's file. A link of root's own
    # is followed as before.
    bin_dir = root / "bin"
    bin_dir.mkdir()
    tool("create", bin_dir, "kldb")
    secret = root / "secret"
    secret.mkdir(mode=0o700)
    (secret / "a.exe").write_bytes(b"root's own file")
    share = root / "share"
    share.mkdir()
    (share / "s").symlink_to(secret)
    os.lchown(share / "s", 65534, 65534)
    os.chown(share, 65534, 65534)
    (root / "mine").symlink_to(secret)

    s = c.CreateSafeSave()
    box = c.new_S64ptr()
    try:
        assert c.ISafeSave_OpenBin(s, str(bin_dir), "kldb") == c.ZELMOR_S_OK
        saved = [c.ISafeSave_SaveFileToBin(s, str(share / "s"), "a.exe", "T", 1, box),
                 c.ISafeSave_SaveFileToBin(s, str(share), "s/a.exe", "T", 1, box),
                 c.ISafeSave_SaveFileToBin(s, str(root / "mine"), "a.exe", "T", 1, box)]
        assert c.ISafeSave_CloseBin(s) == c.ZELMOR_S_OK
    finally:
        assert c.IVeskUnknown2_Release(s) == 0
        c.delete_S64ptr(box)
    assert saved == [c.ZELMOR_TESK_ERROR_COULD_NOT_OPEN, c.ZELMOR_TESK_ERROR_COULD_NOT_OPEN, c.ZELMOR_S_OK]
    assert len(tool("list", bin_dir, "kldb").splitlines()) == 1


def test_default_bin_and_name(root):
    s = c.CreateSafeSave()
    assert c.ISafeSave_OpenBin(s, None, None) == c.ZELMOR_TESK_ERROR_COULD_NOT_OPEN
    tool("create", "-", "-")
    assert c.ISafeSave_OpenBin(s, None, None) == c.ZELMOR_S_OK
    assert c.ISafeSave_OpenBin(s, None, None) == c.ZELMOR_TESK_WARNING_ALREADY_OPEN
    assert (root / "var/spool/Zelmor/Cellarn2/kldb.sql").exists()
    c.IVeskUnknown2_Release(s)


def settle(expected):
    """Waits until a worker that was told to stop has left."""
    wait_until(lambda: threads() == expected, HANG_LIMIT, "%d threads in the process" % expected)


def test_two_objects_share_one_worker(root):
    settle(1)
    before = threads()
    first = c.CreateSafeSave()
    second = c.CreateSafeSave()
    assert threads() == before + 1
    assert c.IVeskUnknown2_Release(first) == 0
    assert threads() == before + 1
    assert c.IVeskUnknown2_Release(second) == 0
    settle(before)


@pytest.mark.parametrize("call, error, text", [
    (lambda s, box: c.ISafeSave_OpenBin(s, 1, None), TypeError,
     "in method 'ISafeSave_OpenBin', argument 2 of type 'LPCOLESTR'"),
    (lambda s, box: c.ISafeSave_SaveFileToBin(s, "d", "n", "t", 1.5, box), TypeError,
     "in method 'ISafeSave_SaveFileToBin', argument 5 of type 'ZELMOR_TIME_T'"),
    (lambda s, box: c.ISafeSave_SaveFileToBin(s, "d", "n", "t", 2 ** 64, box), OverflowError,
     "in method 'ISafeSave_SaveFileToBin', argument 5 of type 'ZELMOR_TIME_T'"),
    (lambda s, box: c.ISafeSave_SaveFileToBin(s, "d", "n", "t", 1, 7), TypeError,
     "in method 'ISafeSave_SaveFileToBin', argument 6 of type 'S64 *'"),
    (lambda s, box: c.IVeskUnknown2_QueryInterface(s, None, None), ValueError,
     "invalid null reference in method 'IVeskUnknown2_QueryInterface', argument 2 of type 'REFIID'"),
    (lambda s, box: c.IVeskClassFactory2_CreateInstance(None, None, None, None), ValueError,
     "invalid null reference in method 'IVeskClassFactory2_CreateInstance', argument 3 of type 'REFIID'"),
    (lambda s, box: c.IVeskClassFactory2_LockServer(None, -1), OverflowError,
     "in method 'IVeskClassFactory2_LockServer', argument 2 of type 'ZELMOR_BOOL'"),
    (lambda s, box: c.ISafeSave_CloseBin("not an object"), TypeError,
     "in method 'ISafeSave_CloseBin', argument 1 of type 'ISafeSave *'"),
])
def test_argument_errors(root, call, error, text):
    s = c.CreateSafeSave()
    box = c.new_S64ptr()
    try:
        with pytest.raises(error) as raised:
            call(s, box)
        assert str(raised.value) == text
    finally:
        c.IVeskUnknown2_Release(s)


def test_constant_table():
    expected = {
        "ZELMOR_S_OK": 0, "ZELMOR_S_FALSE": 1, "ZELMOR_E_NOINTERFACE": -2147467262,
        "ZELMOR_E_INVALIDARG": -2147024809, "ZELMOR_TESK_WARNING_ALREADY_OPEN": 262913,
        "ZELMOR_TESK_WARNING_ALREADY_CREATED": 262912, "ZELMOR_TESK_ERROR_DB_OPERATION": -2147220734,
        "ZELMOR_TESK_ERROR_CANNOT_SET_OPTION": 262692, "U32_MAX": -1, "S32_MIN": -2147483648,
        "S64_MIN": 0, "S64_MAX": -1, "U64_ONE": 1, "ZELMOR_FACILITY_ITF": 4, "ZELMOR_TYPE_BYTESTREAM": 8,
        "ZELMOR_TYPE_U32INT": 11, "ZELMOR_VIRUS": -1, "ZELMOR_TYPE_UNKNOWN": -1, "ZELMOR_TESK_DONT_KNOW": 2,
        "ID_OLE2_STORAGE": 32, "ID_SARC_DMG_STORAGE": 252, "ID_VARIABLE": 274,
        "ZELMOR_NAMESPACE_SUPPORT": "NamespaceSupport", "ZELMOR_XF_HANDLING": "ExcelFormulaHandling",
        "ZELMOR_BEHAVIOUR_MALWARE": "BehaviourMalware",
    }
    assert {name: getattr(c, name) for name in expected} == expected
    assert len([name for name in dir(c) if name.startswith("ID_") and name.endswith(("_STORAGE", "_STG"))]) == 83
    assert c.ZELMOR_SUCCEEDED(c.ZELMOR_TESK_WARNING_ALREADY_OPEN) and c.ZELMOR_FAILED(c.ZELMOR_E_NOINTERFACE)


def test_helper_types():
    box = c.new_S64ptr()
    c.S64ptr_assign(box, -5)
    assert c.S64ptr_value(box) == -5
    assert c.S64ptr_value(c.S64ptr_frompointer(c.S64ptr_cast(box))) == -5
    c.delete_S64ptr(box)
    t = c.new_SYSTEMTIME()
    c.SYSTEMTIME_wYear_set(t, 2013)
    c.SYSTEMTIME_wMilliseconds_set(t, 999)
    assert (c.SYSTEMTIME_wYear_get(t), c.SYSTEMTIME_wMilliseconds_get(t)) == (2013, 999)
    with pytest.raises(OverflowError):
        c.SYSTEMTIME_wDay_set(t, 70000)
    c.delete_SYSTEMTIME(t)
