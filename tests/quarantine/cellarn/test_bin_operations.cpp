// Bin operations end to end through the store interfaces: open and create, save
// with de-duplication, restore, delete, purge, delete bin, and saves from many
// threads at once.
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "quarantine/cellarn/CellarnTestSupport.h"

using namespace cellarn_test;

namespace {

// A copy of one item's values that stays usable after the item object is released. The checksum is
// kept as 32 raw bytes, not as hex digits.
struct Listed {
    S64 id;
    std::string location, name, threat;
    S64 saved;
    std::string sha;
};

// Both steps of the string protocol must succeed: the size query with no buffer, then the call
// that fills it. The size includes the terminator, which is removed before returning.
std::string text(ISafeItem* item, HRESULT (*ISafeItemVtbl::*getter)(void*, U32, TCHAR*, U32*)) {
    U32 needed = 0;
    EXPECT_EQ((item->lpVtbl->*getter)(item, 0, nullptr, &needed), ZELMOR_S_OK);
    std::string s(needed, '\0');
    EXPECT_EQ((item->lpVtbl->*getter)(item, needed, s.data(), &needed), ZELMOR_S_OK);
    if (!s.empty()) s.pop_back();
    return s;
}

// Reads the matching items into plain values. With the default arguments nothing is filtered out.
// A failed enumeration is recorded as a test failure and gives an empty vector.
std::vector<Listed> list(ISafeAdmin* admin, const char* threat = nullptr, const char* dir = nullptr,
                         const char* name = nullptr, S64 from = 0, S64 to = 0) {
    Ref<ISafeRestore> r = query<ISafeRestore>(admin, ZELMOR_IID_SAFERESTORE);
    Ref<IEnum> items;
    U32 count = 0;
    EXPECT_EQ(r->lpVtbl->GetItemEnumerator(r.get(), from, to, 1, threat, dir, name,
                                           &ZELMOR_IID_ENUM_SAFEITEM, items.out(), &count),
              ZELMOR_S_OK);
    std::vector<Listed> out;
    if (!items) return out;
    void* p = nullptr;
    U32 fetched = 0;
    while (items->lpVtbl->Next(items.get(), 1, &p, &fetched) == ZELMOR_S_OK && fetched == 1) {
        // The Ref takes over the reference that Next returned and gives it back at the end of each
        // round.
        Ref<ISafeItem> item(static_cast<ISafeItem*>(p));
        Listed l{};
        EXPECT_EQ(item->lpVtbl->RecordID(item.get(), &l.id), ZELMOR_S_OK);
        EXPECT_EQ(item->lpVtbl->SavedDate(item.get(), &l.saved), ZELMOR_S_OK);
        l.location = text(item.get(), &ISafeItemVtbl::Location);
        l.name = text(item.get(), &ISafeItemVtbl::Name);
        l.threat = text(item.get(), &ISafeItemVtbl::ThreatName);
        U8 sha[32];
        U32 needed = 0;
        EXPECT_EQ(item->lpVtbl->OriginalChecksum(item.get(), sizeof sha, sha, &needed),
                  ZELMOR_S_OK);
        // Assigned with its length, since a digest may contain zero bytes.
        l.sha.assign(reinterpret_cast<char*>(sha), sizeof sha);
        out.push_back(l);
    }
    // The number announced with the enumerator must match the number of items it really hands out.
    EXPECT_EQ(out.size(), count);
    return out;
}

// A nonzero removeAfter also takes the item out of the bin once its file is restored.
HRESULT restore(ISafeAdmin* admin, S64 id, U32 removeAfter = 0) {
    Ref<ISafeRestore> r = query<ISafeRestore>(admin, ZELMOR_IID_SAFERESTORE);
    return r->lpVtbl->RestoreItem(r.get(), 0, id, removeAfter);
}

HRESULT deleteItem(ISafeAdmin* admin, S64 id) {
    Ref<ISafeRestore> r = query<ISafeRestore>(admin, ZELMOR_IID_SAFERESTORE);
    return r->lpVtbl->DeleteItem(r.get(), 0, id);
}

HRESULT setOption(ISafeAdmin* admin, const char* name, U32 type, const char* value) {
    Ref<ICellarnConfig> c = query<ICellarnConfig>(admin, ZELMOR_IID_CONFIG);
    return c->lpVtbl->SetConfigValue(c.get(), name, type, value);
}

class CellarnBin : public CellarnTest {};

TEST_F(CellarnBin, OpenTwiceAndCreateOverAnExistingBin) {
    Ref<ISafeAdmin> admin = createdBin();
    // Opening the bin that is already open gives a warning code of its own, and closing twice is
    // no error.
    EXPECT_EQ(admin->lpVtbl->OpenBin(admin.get(), bin_.c_str(), "kldb"),
              ZELMOR_TESK_WARNING_ALREADY_OPEN);
    EXPECT_EQ(admin->lpVtbl->CloseBin(admin.get()), ZELMOR_S_OK);
    EXPECT_EQ(admin->lpVtbl->CloseBin(admin.get()), ZELMOR_S_OK);

    Ref<ISafeAdmin> other = makeAdmin();
    EXPECT_EQ(other->lpVtbl->CreateBin(other.get(), bin_.c_str(), "kldb"),
              ZELMOR_TESK_WARNING_ALREADY_CREATED);
    S64 id = 0;
    // The warning from CreateBin leaves this object without an open bin, so saving fails until
    // OpenBin has been called.
    EXPECT_EQ(save(other.get(), sample("a", "x"), "T", 1, &id), ZELMOR_TESK_ERROR_DB_OPERATION);
    EXPECT_EQ(other->lpVtbl->OpenBin(other.get(), bin_.c_str(), "kldb"), ZELMOR_S_OK);
    EXPECT_EQ(save(other.get(), sample("a", "x"), "T", 1, &id), ZELMOR_S_OK);
}

TEST_F(CellarnBin, EmptyLocationAndNameKeepTheEarlierOnes) {
    // The name differs from the default "kldb", so an open that fell back to the default would not
    // reach this bin.
    Ref<ISafeAdmin> admin = createdBin("mine");
    ASSERT_EQ(admin->lpVtbl->CloseBin(admin.get()), ZELMOR_S_OK);
    EXPECT_EQ(admin->lpVtbl->OpenBin(admin.get(), "", ""), ZELMOR_S_OK);
    EXPECT_TRUE(fs::exists(bin_ / "mine.sql"));
}

TEST_F(CellarnBin, DefaultLocationLiesUnderTheSpoolDirectory) {
    Ref<ISafeAdmin> admin = makeAdmin();
    ASSERT_EQ(admin->lpVtbl->CreateBin(admin.get(), nullptr, nullptr), ZELMOR_S_OK);
    const fs::path dir = root_ / "var/spool/Zelmor/Cellarn2";
    EXPECT_TRUE(fs::exists(dir / "kldb.sql"));
    // Only the owner may enter the directory, mode 0700. The mask leaves just the nine permission
    // bits to compare.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    // Deleting the default bin takes its now empty directory with it.
    EXPECT_EQ(admin->lpVtbl->DeleteBin(admin.get()), ZELMOR_S_OK);
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(CellarnBin, SourcesThatAreNotPlainFilesAreRefused) {
    Ref<ISafeAdmin> admin = createdBin();
    S64 id = 0;
    // A plain read-only open of a FIFO without a writer waits for one, so a save that opened it
    // that way would hang here instead of failing.
    ASSERT_EQ(mkfifo((files_ / "fifo").c_str(), 0600), 0);
    // The link leads to an existing plain file, so it is refused for being a link and not for a
    // missing target.
    fs::create_symlink(sample("real", "content"), files_ / "link");
    fs::create_directory(files_ / "dir");
    for (const char* name : {"missing", "fifo", "link", "dir"})
        EXPECT_EQ(save(admin.get(), files_ / name, "T", 1, &id), ZELMOR_TESK_ERROR_COULD_NOT_OPEN)
            << name;
    // A refused source must not leave a container behind either.
    EXPECT_EQ(countContainers(bin_), 0);
}

TEST_F(CellarnBin, EqualContentSharesOneContainerUntilTheLastItemGoes) {
    Ref<ISafeAdmin> admin = createdBin();
    S64 first = 0, second = 0;
    ASSERT_EQ(save(admin.get(), sample("one", "same bytes"), "T1", 10, &first), ZELMOR_S_OK);
    ASSERT_EQ(save(admin.get(), sample("two", "same bytes"), "T2", 20, &second), ZELMOR_S_OK);
    EXPECT_NE(first, second);
    // Two items with their own ids, but the equal content is stored once.
    EXPECT_EQ(countContainers(bin_), 1);
    auto items = list(admin.get());
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].sha, items[1].sha);

    EXPECT_EQ(deleteItem(admin.get(), first), ZELMOR_S_OK);
    // The second item still needs the container, so deleting the first removes only its record.
    EXPECT_EQ(countContainers(bin_), 1);
    EXPECT_EQ(deleteItem(admin.get(), second), ZELMOR_S_OK);
    EXPECT_EQ(countContainers(bin_), 0);
    // The id is no longer recorded, so deleting it again is an error and not a silent success.
    EXPECT_EQ(deleteItem(admin.get(), second), ZELMOR_TESK_ERROR_DB_OPERATION);
}

TEST_F(CellarnBin, RestoreRecreatesMissingLevelsAndRemovesWhenAsked) {
    Ref<ISafeAdmin> admin = createdBin();
    const fs::path deep = files_ / "a/b/c";
    fs::create_directories(deep);
    writeFile(deep / "victim.exe", "infected content");
    S64 id = 0;
    ASSERT_EQ(save(admin.get(), deep / "victim.exe", "Worm", 5, &id), ZELMOR_S_OK);
    // Takes away the file and all three directory levels, a, b and c, so the restore has to build
    // them again.
    fs::remove_all(files_ / "a");

    ASSERT_EQ(restore(admin.get(), id, 1), ZELMOR_S_OK);
    EXPECT_EQ(readFile(deep / "victim.exe"), "infected content");
    // The file comes back with mode 0400, readable by its owner and not executable.
    EXPECT_EQ(fs::status(deep / "victim.exe").permissions() & fs::perms::all,
              fs::perms::owner_read);
    EXPECT_TRUE(list(admin.get()).empty());
    EXPECT_EQ(countContainers(bin_), 0);
    // The restore above was asked to remove the item, so its id is unknown now.
    EXPECT_EQ(restore(admin.get(), id), ZELMOR_TESK_ERROR_DB_OPERATION);
}

TEST_F(CellarnBin, RestoreOntoAnExistingNameOrLinkWritesNothing) {
    Ref<ISafeAdmin> admin = createdBin();
    S64 id = 0;
    const fs::path file = sample("victim", "payload");
    ASSERT_EQ(save(admin.get(), file, "T", 1, &id), ZELMOR_S_OK);
    // The original was never removed, so its name is taken, and the restore must not overwrite it.
    EXPECT_EQ(restore(admin.get(), id), ZELMOR_TESK_ERROR_RESTORE_EXISTING);
    EXPECT_EQ(readFile(file), "payload");

    fs::remove(file);
    const fs::path elsewhere = root_ / "elsewhere";
    // The target does not exist. Writing through the link would create it, which the check on
    // elsewhere below would show.
    fs::create_symlink(elsewhere, file);
    EXPECT_EQ(restore(admin.get(), id), ZELMOR_TESK_ERROR_COULD_NOT_OPEN);
    EXPECT_FALSE(fs::exists(elsewhere));
    // A failed restore keeps the item, so it can be tried again.
    EXPECT_EQ(list(admin.get()).size(), 1u);
}

// A level of the recorded directory that became a link (one that root does not
// own) fails the restore, and so does a recorded directory that climbs with "..".
TEST_F(CellarnBin, RestoreNeverFollowsALinkedLevelNorClimbs) {
    Ref<ISafeAdmin> admin = createdBin();
    fs::create_directories(files_ / "home/sub");
    fs::create_directories(files_ / "other");
    writeFile(files_ / "home/sub/x", "saved");
    S64 id = 0, up = 0;
    ASSERT_EQ(save(admin.get(), files_ / "home/sub/x", "T", 1, &id), ZELMOR_S_OK);
    Ref<ISafeSave> s = query<ISafeSave>(admin.get(), ZELMOR_IID_SAFESAVE);
    const std::string climbing = (files_ / "home/../other").string();
    writeFile(files_ / "other/y", "climbing");
    // Saving accepts a directory with ".." in it; the refusal comes when the item is restored.
    ASSERT_EQ(s->lpVtbl->SaveFileToBin(s.get(), climbing.c_str(), "y", "T", 1, &up), ZELMOR_S_OK);
    // The directory has to go before a link can take its name.
    fs::remove_all(files_ / "home/sub");
    fs::remove(files_ / "other/y");
    const fs::path elsewhere = root_ / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_symlink(elsewhere, files_ / "home/sub");
    // Run as root, the test would make a link that root owns, which the store follows, so the link
    // is given to another user. Without root it already belongs to one. lchown changes the link
    // itself and not its target.
    if (geteuid() == 0) {
        ASSERT_EQ(lchown((files_ / "home/sub").c_str(), 65534, 65534), 0);
    }

    EXPECT_EQ(restore(admin.get(), id), ZELMOR_TESK_ERROR_COULD_NOT_OPEN);
    EXPECT_FALSE(fs::exists(elsewhere / "x"));
    EXPECT_EQ(restore(admin.get(), up), ZELMOR_TESK_ERROR_COULD_NOT_OPEN);
    EXPECT_FALSE(fs::exists(files_ / "other/y"));
    EXPECT_EQ(list(admin.get()).size(), 2u);

    // A link that root owns is followed (a system's own links, such as /var/run).
    if (geteuid() == 0) {
        // Nothing but the owner of the link changes, and the restore that failed above now
        // succeeds: the owner decides.
        ASSERT_EQ(lchown((files_ / "home/sub").c_str(), 0, 0), 0);
        EXPECT_EQ(restore(admin.get(), id), ZELMOR_S_OK);
        EXPECT_EQ(readFile(elsewhere / "x"), "saved");
    }
}

TEST_F(CellarnBin, AlteredContainerIsRefusedOnRestore) {
    Ref<ISafeAdmin> admin = createdBin();
    S64 id = 0;
    const fs::path file = sample("victim", std::string(5000, 'v'));
    ASSERT_EQ(save(admin.get(), file, "T", 1, &id), ZELMOR_S_OK);
    fs::remove(file);
    for (const auto& e : fs::directory_iterator(bin_)) {
        if (e.path().extension() != ".dat") continue;
        // Containers are written with mode 0400, so write permission has to be added before the
        // file can be opened for changing.
        fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
        std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
        // One byte is written at offset 100 and the rest stays as it was, so the store has to
        // notice a very small change.
        f.seekp(100);
        f.put('\x5a');
    }
    EXPECT_EQ(restore(admin.get(), id), ZELMOR_TESK_ERROR_INTERNAL_ERROR);
    // The failed restore must not leave partly written content under the original name.
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(CellarnBin, PurgeOffRefusesAFullBinPurgeOnMakesRoom) {
    Ref<ISafeAdmin> admin = createdBin();
    S64 id = 0;
    // Each file is filled with a different letter, so the three do not share a container.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(save(admin.get(),
                       sample("f" + std::to_string(i), std::string(20000, char('a' + i)) + "x"),
                       "T", i, &id),
                  ZELMOR_S_OK);
    // The database file alone is larger than this limit.
    ASSERT_EQ(setOption(admin.get(), "KLMaxBinSize", ZELMOR_TYPE_U32, "1000"), ZELMOR_S_OK);
    ASSERT_EQ(setOption(admin.get(), "KLAutoPurge", ZELMOR_TYPE_U32, "0"), ZELMOR_S_OK);
    // With purging off the save is refused and the three earlier items stay.
    EXPECT_EQ(save(admin.get(), sample("new", "new content"), "T", 9, &id),
              ZELMOR_TESK_ERROR_SIZE_LIMIT);
    EXPECT_EQ(list(admin.get()).size(), 3u);

    ASSERT_EQ(setOption(admin.get(), "KLAutoPurge", ZELMOR_TYPE_U32, "1"), ZELMOR_S_OK);
    EXPECT_EQ(save(admin.get(), sample("new", "new content"), "T", 9, &id), ZELMOR_S_OK);
    auto items = list(admin.get());
    // Removing items cannot bring the bin below 1000 bytes, as its database alone is larger. The
    // purge therefore takes all three, and the new file is saved even so.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].name, "new");
    EXPECT_EQ(countContainers(bin_), 1);
}

TEST_F(CellarnBin, AFailedSaveKeepsWhatItsPurgeRemoved) {
    Ref<ISafeAdmin> admin = createdBin();
    S64 id = 0;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(
            save(admin.get(), sample("f" + std::to_string(i), std::string(3000, char('a' + i))),
                 "T", i, &id),
            ZELMOR_S_OK);
    ASSERT_EQ(setOption(admin.get(), "KLMaxBinSize", ZELMOR_TYPE_U32, "1000"), ZELMOR_S_OK);
    // The purge runs first, then the save fails: its removals roll back, files included.
    EXPECT_EQ(save(admin.get(), sample("new", "new"), nullptr, 9, &id), ZELMOR_E_INVALIDARG);
    // The file below has 11 bytes, one more than this limit, so this save fails as well, though
    // for its size and not for a missing threat name.
    ASSERT_EQ(setOption(admin.get(), "KLMaxItemSize", ZELMOR_TYPE_U32, "10"), ZELMOR_S_OK);
    EXPECT_EQ(save(admin.get(), sample("big", std::string(11, 'b')), "T", 9, &id),
              ZELMOR_TESK_ERROR_SRC_FILE_SIZE);
    EXPECT_EQ(list(admin.get()).size(), 3u);
    EXPECT_EQ(countContainers(bin_), 3);
    // A restore refuses a name that exists, so the originals are removed first. The restores then
    // show that the containers are still complete and not just present.
    for (int i = 0; i < 3; ++i) fs::remove(files_ / ("f" + std::to_string(i)));
    // list() has copied all items before the first round, so the restores do not run in the middle
    // of an open enumeration.
    for (const auto& item : list(admin.get()))
        EXPECT_EQ(restore(admin.get(), item.id), ZELMOR_S_OK) << item.name;
}

TEST_F(CellarnBin, PurgeBinRemovesItemsUntilBelowTheTarget) {
    Ref<ISafeAdmin> admin = createdBin();
    S64 id = 0;
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(
            save(admin.get(), sample("f" + std::to_string(i), std::string(1000, char('a' + i))),
                 "T", i, &id),
            ZELMOR_S_OK);
    EXPECT_EQ(admin->lpVtbl->PurgeBin(admin.get()), ZELMOR_S_OK);  // far below the default target
    EXPECT_EQ(list(admin.get()).size(), 4u);
    // Ten bytes is less than the database file takes, so the target is never reached and the purge
    // stops only when no items are left.
    ASSERT_EQ(setOption(admin.get(), "KLMaxBinSize", ZELMOR_TYPE_U32, "10"), ZELMOR_S_OK);
    EXPECT_EQ(admin->lpVtbl->PurgeBin(admin.get()), ZELMOR_S_OK);
    EXPECT_TRUE(list(admin.get()).empty());
    EXPECT_EQ(countContainers(bin_), 0);
    int foreign[8] = {};
    // A pointer that is not a store object gets an error code.
    EXPECT_EQ(admin->lpVtbl->PurgeBin(foreign), ZELMOR_E_INVALIDARG);
}

TEST_F(CellarnBin, EnumeratorArgumentsAndFilters) {
    Ref<ISafeAdmin> admin = createdBin();
    S64 id = 0;
    ASSERT_EQ(save(admin.get(), sample("a", "alpha"), "Virus.A", 100, &id), ZELMOR_S_OK);
    ASSERT_EQ(save(admin.get(), sample("b", "beta"), "Virus.B", 200, &id), ZELMOR_S_OK);
    ASSERT_EQ(save(admin.get(), sample("c", "gamma"), "Virus.A", 300, &id), ZELMOR_S_OK);
    Ref<ISafeRestore> r = query<ISafeRestore>(admin.get(), ZELMOR_IID_SAFERESTORE);

    struct Case {
        const char* what;
        S64 from, to;
        U32 flag;
        const GUID* iid;
        // When false, a null pointer is passed for the enumerator and only the count is asked for.
        bool wantEnum;
        HRESULT expected;
        U32 count;
    };
    // The items were saved at 100, 200 and 300. Two zeros select all three; 200 with 0 means
    // exactly 200; -1 leaves that side open, so -1 to 200 finds 100 and 200. The range 150 to 350
    // finds 200 and 300.
    const Case cases[] = {
        {"flag 2", 0, 0, 2, &ZELMOR_IID_ENUM_SAFEITEM, true, ZELMOR_E_INVALIDARG, 0},
        {"to before from", 200, 100, 1, &ZELMOR_IID_ENUM_SAFEITEM, true, ZELMOR_E_INVALIDARG, 0},
        {"another enumerator", 0, 0, 1, &ZELMOR_IID_SAFEITEM, true, ZELMOR_E_NOINTERFACE, 0},
        {"count only", 0, 0, 1, nullptr, false, ZELMOR_S_OK, 3},
        {"exact time", 200, 0, 1, nullptr, false, ZELMOR_S_OK, 1},
        {"up to 200", -1, 200, 1, nullptr, false, ZELMOR_S_OK, 2},
        {"from 200 on", 200, -1, 1, nullptr, false, ZELMOR_S_OK, 2},
        {"a bounded range", 150, 350, 1, nullptr, false, ZELMOR_S_OK, 2},
        {"a range the listing refuses", 0, 100, 1, nullptr, false, ZELMOR_E_INVALIDARG, 0},
    };
    for (const auto& c : cases) {
        void* out = nullptr;
        // No case expects 77, so a call that succeeds without writing the count is noticed.
        U32 count = 77;
        HRESULT got =
            r->lpVtbl->GetItemEnumerator(r.get(), c.from, c.to, c.flag, nullptr, nullptr, nullptr,
                                         c.iid, c.wantEnum ? &out : nullptr, &count);
        EXPECT_EQ(got, c.expected) << c.what;
        if (c.expected == ZELMOR_S_OK) {
            EXPECT_EQ(count, c.count) << c.what;
        }
        // Holds for each case: the failing ones must leave the pointer null, and the others never
        // pass it.
        EXPECT_EQ(out, nullptr) << c.what;
    }
    // An interface id without a place for the enumerator is an error; leaving out both, as in the
    // cases above, is how a caller asks for the count alone.
    EXPECT_EQ(r->lpVtbl->GetItemEnumerator(r.get(), 0, 0, 1, nullptr, nullptr, nullptr,
                                           &ZELMOR_IID_ENUM_SAFEITEM, nullptr, nullptr),
              ZELMOR_E_INVALIDARG);

    auto byThreat = list(admin.get(), "Virus.A");
    ASSERT_EQ(byThreat.size(), 2u);
    for (const auto& item : byThreat) {
        EXPECT_EQ(item.threat, "Virus.A");
        EXPECT_EQ(item.location, files_.string());
    }
    // Directory and name together pick one item, the one saved at 200.
    auto byName = list(admin.get(), nullptr, files_.c_str(), "b");
    ASSERT_EQ(byName.size(), 1u);
    EXPECT_EQ(byName[0].saved, 200);
}

TEST_F(CellarnBin, ItemGettersFollowTheStringOutProtocol) {
    Ref<ISafeAdmin> admin = createdBin();
    S64 id = 0;
    ASSERT_EQ(save(admin.get(), sample("named.bin", "bytes"), "Threat", 1, &id), ZELMOR_S_OK);
    Ref<ISafeRestore> r = query<ISafeRestore>(admin.get(), ZELMOR_IID_SAFERESTORE);
    Ref<IEnum> items;
    ASSERT_EQ(r->lpVtbl->GetItemEnumerator(r.get(), 0, 0, 1, nullptr, nullptr, nullptr,
                                           &ZELMOR_IID_ENUM_SAFEITEM, items.out(), nullptr),
              ZELMOR_S_OK);
    void* p = nullptr;
    // The fetched count may be null when a single item is asked for.
    ASSERT_EQ(items->lpVtbl->Next(items.get(), 1, &p, nullptr), ZELMOR_S_OK);
    Ref<ISafeItem> item(static_cast<ISafeItem*>(p));
    // Starts out filled, so the check for '\0' below proves that the getter emptied the buffer.
    char small[4] = "xyz";
    U32 needed = 0;
    EXPECT_EQ(item->lpVtbl->Name(item.get(), sizeof small, small, &needed),
              ZELMOR_TESK_ERROR_BUFFER_TOO_SMALL);
    // "named.bin" has 9 characters, and the terminator makes 10.
    EXPECT_EQ(needed, 10u);
    EXPECT_EQ(small[0], '\0');
    // One byte short of a SHA-256 digest; the getter must report 32 and not deliver a cut one.
    U8 sha[31];
    EXPECT_EQ(item->lpVtbl->OriginalChecksum(item.get(), sizeof sha, sha, &needed),
              ZELMOR_TESK_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, 32u);
    EXPECT_EQ(item->lpVtbl->OriginalChecksum(item.get(), 0, nullptr, nullptr), ZELMOR_E_INVALIDARG);
    U32 type = 0;
    EXPECT_EQ(item->lpVtbl->ItemType(item.get(), &type), ZELMOR_S_OK);
    EXPECT_EQ(type, 1u);
    EXPECT_EQ(item->lpVtbl->RecordID(item.get(), nullptr), ZELMOR_E_INVALIDARG);
    // An item object answers only its own interfaces.
    EXPECT_FALSE(query<ISafeSave>(item.get(), ZELMOR_IID_SAFESAVE));
    EXPECT_TRUE(query<IVeskUnknown2>(item.get(), CELLARN_IID_IUNKNOWN));
}

TEST_F(CellarnBin, DeleteBinRemovesOnlyWhatItsDatabaseRecords) {
    Ref<ISafeAdmin> mine = createdBin("mine");
    // Two bins share one directory, each with its own database, and their contents differ, so each
    // has a container of its own.
    Ref<ISafeAdmin> theirs = createdBin("theirs");
    S64 id = 0, theirId = 0;
    ASSERT_EQ(save(mine.get(), sample("m", "mine only"), "T", 1, &id), ZELMOR_S_OK);
    ASSERT_EQ(save(theirs.get(), sample("t", "theirs only"), "T", 1, &theirId), ZELMOR_S_OK);
    ASSERT_EQ(countContainers(bin_), 2);
    writeFile(bin_ / "notes.txt", "keep me");
    writeFile(bin_ / "stray.dat",
              std::string("\x50\x5c\x01\x00", 4).append("not recorded anywhere"));

    EXPECT_EQ(mine->lpVtbl->DeleteBin(mine.get()), ZELMOR_S_OK);
    EXPECT_FALSE(fs::exists(bin_ / "mine.sql"));
    // The one left belongs to the other bin. stray.dat does not count, as its name does not start
    // with "KL", and it is checked by name below.
    EXPECT_EQ(countContainers(bin_), 1);
    EXPECT_TRUE(fs::exists(bin_ / "notes.txt"));
    EXPECT_TRUE(fs::exists(bin_ / "stray.dat"));
    // The original has to go, or the restore would stop at the existing name.
    fs::remove(files_ / "t");
    EXPECT_EQ(restore(theirs.get(), theirId), ZELMOR_S_OK);
    EXPECT_EQ(readFile(files_ / "t"), "theirs only");
}

TEST_F(CellarnBin, DeleteBinWithoutAReadableDatabaseRemovesNothing) {
    Ref<ISafeAdmin> never = makeAdmin();
    // This object has never opened or created a bin, so there is no database that could say what
    // to remove.
    EXPECT_EQ(never->lpVtbl->DeleteBin(never.get()), ZELMOR_TESK_ERROR_COULD_NOT_REMOVE);

    Ref<ISafeAdmin> admin = createdBin();
    S64 id = 0;
    ASSERT_EQ(save(admin.get(), sample("a", "content"), "T", 1, &id), ZELMOR_S_OK);
    ASSERT_EQ(admin->lpVtbl->CloseBin(admin.get()), ZELMOR_S_OK);
    // The bin was made with the key from the setting file. With this other key its database cannot
    // be read, so the store cannot tell which containers belong to it and must leave them all.
    ASSERT_EQ(setOption(admin.get(), "KLPassword", ZELMOR_TYPE_BYTESTREAM, "00112233"),
              ZELMOR_S_OK);
    EXPECT_TRUE(ZELMOR_FAILED(admin->lpVtbl->DeleteBin(admin.get())));
    EXPECT_TRUE(fs::exists(bin_ / "kldb.sql"));
    EXPECT_EQ(countContainers(bin_), 1);
}

// A process killed while it writes a container leaves no file behind that no item
// records: the next open of the bin removes it.
TEST_F(CellarnBin, AContainerLeftByAKilledSaveGoesWhenTheBinIsOpened) {
    createdBin().reset();  // no worker runs in this process while the child saves
    // 48 MiB, which leaves time to kill the child in the middle of the write.
    std::string big(48u << 20, '\0');
    uint64_t x = 88172645463325252ull;
    for (char& c : big) {  // incompressible, so that the save takes a while
        // Three shift-and-xor steps form a small generator. The start value is fixed, so the
        // content is the same on each run, and each step works on the result of the one before.
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
    }
    const fs::path file = sample("big", big);
    int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch is set up before the fork, so even the child's first write is reported.
    ASSERT_GE(inotify_add_watch(watch, bin_.c_str(), IN_MODIFY), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Ref<ISafeAdmin> admin = makeAdmin();
        S64 id = 0;
        if (admin && admin->lpVtbl->OpenBin(admin.get(), bin_.c_str(), "kldb") == ZELMOR_S_OK)
            save(admin.get(), file, "T", 1, &id);
        // Ends the child here, so that it does not go on with the parent's tests or clean up the
        // parent's directory.
        _exit(0);
    }
    // The first write into a container: the save is under way.
    bool writing = false;
    while (!writing) {
        alignas(inotify_event) char events[4096];
        // Sleeps until something in the bin directory is modified. One read can return several
        // events.
        ssize_t n = read(watch, events, sizeof events);
        ASSERT_GT(n, 0);
        for (char* p = events; p < events + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            // Writes to the database raise events too; only a name starting with "KL" tells that a
            // container is being written. An event with len 0 carries no name.
            if (e->len && strncmp(e->name, "KL", 2) == 0) writing = true;
            // Events vary in size: the fixed part is followed by len bytes of name, padding
            // included.
            p += sizeof(inotify_event) + e->len;
        }
    }
    kill(child, SIGKILL);
    int status = 0;
    // Waits until the child is really gone, so that its open files and locks are released before
    // the bin is opened again.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(watch);

    Ref<ISafeAdmin> admin = makeAdmin();
    ASSERT_EQ(admin->lpVtbl->OpenBin(admin.get(), bin_.c_str(), "kldb"), ZELMOR_S_OK);
    // The child may finish its save before the signal arrives. The container is then properly
    // recorded and there is nothing left over to check.
    if (!list(admin.get()).empty()) GTEST_SKIP() << "the save ended before it was killed";
    EXPECT_EQ(countContainers(bin_), 0);
    // The bin goes on as before.
    S64 id = 0;
    ASSERT_EQ(save(admin.get(), sample("small", "after the crash"), "T", 2, &id), ZELMOR_S_OK);
    EXPECT_EQ(countContainers(bin_), 1);
}

TEST_F(CellarnBin, EightThreadsSavingAtOnceGetDistinctItems) {
    Ref<ISafeAdmin> admin = createdBin();
    constexpr int kThreads = 8, kPerThread = 5;
    // The outer vectors get their full size before the threads start and each thread appends only
    // to its own entry, so no lock is needed.
    std::vector<std::vector<S64>> ids(kThreads);
    std::vector<std::vector<HRESULT>> results(kThreads);
    std::vector<std::thread> threads;
    // All files are written before any thread runs. Each text names its thread and file, so no two
    // are equal and no container is shared.
    for (int t = 0; t < kThreads; ++t) {
        const fs::path dir = files_ / std::to_string(t);
        fs::create_directories(dir);
        for (int i = 0; i < kPerThread; ++i)
            writeFile(dir / std::to_string(i),
                      "thread " + std::to_string(t) + " file " + std::to_string(i));
    }
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Half the threads use objects of their own, half share the first one.
            Ref<ISafeSave> own = make<ISafeSave>(ZELMOR_CLSID_CELLARN_SAVE, ZELMOR_IID_SAFESAVE);
            // Odd threads open the bin on their own object. Even ones leave theirs closed and save
            // through admin, so four threads use the same object at once.
            if (t % 2) own->lpVtbl->OpenBin(own.get(), bin_.c_str(), "kldb");
            for (int i = 0; i < kPerThread; ++i) {
                S64 id = 0;
                const fs::path file = files_ / std::to_string(t) / std::to_string(i);
                results[t].push_back(t % 2 ? save(own.get(), file, "T", t, &id)
                                           : save(admin.get(), file, "T", t, &id));
                ids[t].push_back(id);
            }
        });
    }
    // The results may be read only after all threads have ended.
    for (auto& th : threads) th.join();
    std::set<S64> distinct;
    for (int t = 0; t < kThreads; ++t) {
        for (HRESULT r : results[t]) EXPECT_EQ(r, ZELMOR_S_OK) << "thread " << t;
        distinct.insert(ids[t].begin(), ids[t].end());
    }
    // 8 threads with 5 files each give 40 ids. An id handed out twice, or left at 0 by more than
    // one failed save, would make the set smaller.
    EXPECT_EQ(distinct.size(), size_t(kThreads * kPerThread));
    EXPECT_EQ(list(admin.get()).size(), size_t(kThreads * kPerThread));
    EXPECT_EQ(countContainers(bin_), kThreads * kPerThread);
}

TEST_F(CellarnBin, AHostThatCannotReadTheKeySettingIsToldWhy) {
    struct Case {
        const char* how;
        const char* source;  // copied over the setting; null: the setting is removed
        mode_t mode;
        // Text that the message on stderr must contain, so that each cause can be told from the
        // others.
        const char* reason;
    } cases[] = {
        {"missing", nullptr, 0600, "No such file"},
        {"group-writable", "tests/quarantine/cellarn/test-key.conf", 0620, "mode 0620"},
        {"readable by others", "tests/quarantine/cellarn/test-key.conf", 0644, "mode 0644"},
        {"shipped without a key", "src/quarantine/cellarn/cellarn.conf", 0600, "is missing"},
    };
    for (const Case& c : cases) {
        if (c.source) {
            fs::copy_file(fs::path(ZELMOR_SOURCE_DIR) / c.source, settingPath(),
                          fs::copy_options::overwrite_existing);
            // The mode is set after the copy, since it is the mode that two of the cases are
            // about.
            chmod(settingPath().c_str(), c.mode);
        } else {
            fs::remove(settingPath());
        }
        Ref<ISafeAdmin> admin = makeAdmin();
        // Making the object works without a usable key; the failure shows only when a bin is to be
        // created.
        ASSERT_TRUE(admin) << c.how;
        // Capturing starts right before the call, so the text checked below comes from CreateBin
        // alone.
        testing::internal::CaptureStderr();
        EXPECT_EQ(admin->lpVtbl->CreateBin(admin.get(), bin_.c_str(), "kldb"),
                  ZELMOR_TESK_ERROR_COULD_NOT_OPEN)
            << c.how;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("store key setting"), std::string::npos) << c.how << ": " << err;
        EXPECT_NE(err.find(settingPath().string()), std::string::npos) << c.how << ": " << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << c.how << ": " << err;
        // No database may be started when there is no key for it.
        EXPECT_FALSE(fs::exists(bin_ / "kldb.sql")) << c.how;
        // Puts the good setting back, so that each case starts from the same state and the object
        // made after the loop can work.
        installKeySetting();
    }
    // Once the setting is readable the same kind of object works.
    EXPECT_TRUE(createdBin());
}

TEST_F(CellarnBin, AKeyOfTheCallersOwnOpensOnlyWithThatKey) {
    Ref<ISafeAdmin> admin = makeAdmin();
    // The key has to be set before CreateBin, which makes the database with it.
    ASSERT_EQ(setOption(admin.get(), "KLPassword", ZELMOR_TYPE_BYTESTREAM, "0a0b0c0d"),
              ZELMOR_S_OK);
    ASSERT_EQ(admin->lpVtbl->CreateBin(admin.get(), bin_.c_str(), "kldb"), ZELMOR_S_OK);
    Ref<ISafeAdmin> other = makeAdmin();
    // This object still has the key from the setting file, which does not fit the bin.
    EXPECT_EQ(other->lpVtbl->OpenBin(other.get(), bin_.c_str(), "kldb"),
              ZELMOR_TESK_ERROR_COULD_NOT_OPEN);
    // The same four bytes written differently: capital digits and spaces between the bytes make no
    // difference.
    ASSERT_EQ(setOption(other.get(), "KLPassword", ZELMOR_TYPE_BYTESTREAM, "0A 0B 0C 0D"),
              ZELMOR_S_OK);
    EXPECT_EQ(other->lpVtbl->OpenBin(other.get(), bin_.c_str(), "kldb"), ZELMOR_S_OK);
    // A key set to no bytes leaves the object without one.
    Ref<ISafeAdmin> keyless = makeAdmin();
    ASSERT_EQ(setOption(keyless.get(), "KLPassword", ZELMOR_TYPE_BYTESTREAM, ""), ZELMOR_S_OK);
    // An object without a key is refused with another code than one with a wrong key, and it does
    // not fall back to the setting file.
    EXPECT_EQ(keyless->lpVtbl->OpenBin(keyless.get(), bin_.c_str(), "kldb"), ZELMOR_E_INVALIDARG);
}

}  // namespace
