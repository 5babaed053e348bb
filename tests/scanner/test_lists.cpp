// The scanner's shared tools: wildcard and option matching, the generic list,
// the backtrack sets, scan areas and the date conversion.
#include <gtest/gtest.h>

#include <cmath>

#include "scanner/Areas.h"
#include "scanner/Backtrack.h"
#include "scanner/ExitCodes.h"
#include "scanner/GenericList.h"
#include "scanner/Matchers.h"
#include "scanner/Output.h"
#include "scanner/VeskInfo.h"

using namespace scanner;

namespace {

// Checks the helpers that need no engine, mostly by comparing return values with fixed
// expectations. Matchers and lists are called directly, while areas and exit codes go through a
// context that each test creates and destroys itself. The backtrack tests build up from a single
// tree of numbers, through inodes kept per device, to the order of the device list. Several tests
// depend on earlier steps in the same body, since they add to one list or tree and then check its
// order, size or height.
TEST(MatchWildcard, Table) {
    // The pattern must cover the whole name, and case is ignored. "ac" fails against "a*?c"
    // because a and c use up both letters and ? still needs one. In "mississippi" the first "si"
    // is followed by s, so the matcher has to go back and try later places to find "sip".
    struct Row {
        const char* name;
        const char* pattern;
        int want;
    } rows[] = {
        {"ABC.EXE", "*.exe", 1},
        {"a.b.c", "*.c", 1},
        {"a.b.c", "a*c", 1},
        {"ac", "a?c", 0},
        {"ac", "a*?c", 0},
        {"abc", "a?c", 1},
        {"abc", "a*?c", 1},
        {"abc", "ab", 0},
        {"", "*", 1},
        {"x", "?*?", 0},
        {"xy", "?*?", 1},
        {"abc", "abc", 1},
        {"abcd", "abc", 0},
        {"", "", 1},
        {"a", "", 0},
        {"readme.txt", "*E*.T?T", 1},
        {"aXbXc", "a*b*c", 1},
        {"aXbXd", "a*b*c", 0},
        {"mississippi", "*sip*", 1},
        {"abc", "***", 1},
    };
    for (const Row& r : rows)
        EXPECT_EQ(matchWildcard(r.name, r.pattern), r.want) << r.name << " ~ " << r.pattern;
    // A null name matches nothing, not even *, while the empty name does match *.
    EXPECT_EQ(matchWildcard(nullptr, "*"), 0);
}

TEST(IsItThisOption, EveryMode) {
    const char* rest = "untouched";
    // Mode 1 accepts the option as a prefix and points rest at what follows; mode 0 needs the
    // whole word.
    EXPECT_EQ(isItThisOption("-P=/tmp/x", "-p=", 1, &rest), 1);
    EXPECT_STREQ(rest, "/tmp/x");
    EXPECT_EQ(isItThisOption("-rec", "-REC", 0, &rest), 1);
    // An exact match has no remainder, so rest is cleared and keeps no pointer from an earlier
    // call.
    EXPECT_EQ(rest, nullptr);
    EXPECT_EQ(isItThisOption("-recx", "-rec", 0, nullptr), 0);
    EXPECT_EQ(isItThisOption("-recx", "-rec", 1, nullptr), 1);
    EXPECT_EQ(isItThisOption("-re", "-rec", 1, nullptr), 0);
    // Made non-null again so that the next check can tell a cleared rest from one left alone. Mode
    // 2 is unknown: it matches nothing but still clears rest.
    rest = "x";
    EXPECT_EQ(isItThisOption("-rec", "-rec", 2, &rest), 0);
    EXPECT_EQ(rest, nullptr);
    EXPECT_EQ(isItThisOption(nullptr, "-rec", 0, nullptr), 0);
}

TEST(GenericList, GrowthDuplicatesAndRemoval) {
    ListPtr l(newTextList(compareTextExact));
    ASSERT_TRUE(l);
    EXPECT_EQ(l->capacity, 0);
    for (const char* s : {"a", "b", "c", "d", "e"}) EXPECT_EQ(addToList(l.get(), s), 1);
    EXPECT_EQ(l->capacity, 5);
    // Adding a duplicate reports success without storing it, so callers can't learn from the 1
    // whether the list grew.
    EXPECT_EQ(addToList(l.get(), "c"), 1);
    EXPECT_EQ(howManyInList(l.get()), 5);
    EXPECT_EQ(addToList(l.get(), "f"), 1);
    // Five items filled the capacity of 5; the sixth raises it to 10.
    EXPECT_EQ(l->capacity, 10);
    // Position 0 puts the item in front and moves the others up by one.
    EXPECT_EQ(addToListEx(l.get(), "front", 0), 1);
    EXPECT_STREQ(static_cast<char*>(getNthItemInList(l.get(), 0)), "front");
    EXPECT_STREQ(static_cast<char*>(getNthItemInList(l.get(), 1)), "a");
    // Valid positions end at the count minus one; the count itself and negative positions give
    // null.
    EXPECT_EQ(getNthItemInList(l.get(), howManyInList(l.get())), nullptr);
    EXPECT_EQ(getNthItemInList(l.get(), -1), nullptr);
    EXPECT_EQ(howManyInList(nullptr), -1);

    ListPtr three(newTextList(compareTextExact));
    for (const char* s : {"one", "two", "three"}) addToList(three.get(), s);
    EXPECT_EQ(removeFromList(three.get(), "one"), 1);
    // Removal fills the gap with the last item: one, two, three becomes three, two. Order is not
    // kept, so positions held from before a removal may name another item.
    EXPECT_STREQ(static_cast<char*>(getNthItemInList(three.get(), 0)), "three");
    EXPECT_EQ(howManyInList(three.get()), 2);
    // Removing something absent also returns 1 and changes nothing.
    EXPECT_EQ(removeFromList(three.get(), "absent"), 1);
    EXPECT_EQ(howManyInList(three.get()), 2);
    EXPECT_EQ(isInList(three.get(), "two"), 1);
    EXPECT_EQ(isInList(three.get(), "one"), 0);
    // A comparison function alone is not enough to make a list.
    EXPECT_EQ(initialiseList(compareTextExact, nullptr, nullptr), nullptr);
}

TEST(Backtrack, TreeAnswersAndStaysBalanced) {
    AVLtree* t = AVLtreeInit();
    // Rising keys are the worst case: without rebalancing the tree would be a chain 1000 high.
    for (U64 k = 1; k <= 1000; ++k) ASSERT_EQ(AVLtreeSearchAndInsert(&t, k), AVL_INSERTED);
    EXPECT_EQ(AVLtreeSearchAndInsert(&t, 500), AVL_PRESENT);
    EXPECT_EQ(AVLtreeSearch(&t, 777), AVL_FOUND);
    EXPECT_EQ(AVLtreeSearch(&t, 1001), AVL_NOT_FOUND);
    // A balanced tree of n keys is at most 1.44 log2(n + 2) high.
    EXPECT_LE(t->height, static_cast<U32>(1.45 * std::log2(1002.0)));
    // Nine levels hold at most 511 keys, so 1000 keys need at least ten. The upper limit above
    // works out at 14.
    EXPECT_GE(t->height, 10u);
    // Scattered keys exercise the other rotations. 100003 is prime, so the 1000 products leave
    // different remainders, and adding 5000 keeps them clear of keys 1 to 1000.
    for (U64 k = 2000; k > 1000; --k) AVLtreeSearchAndInsert(&t, k * 7919 % 100003 + 5000);
    EXPECT_LE(t->height, static_cast<U32>(1.45 * std::log2(2002.0)));
    AVLtreeDestroy(&t);
    EXPECT_EQ(t, nullptr);
    // A destroyed tree answers AVL_FAILED, distinct from AVL_NOT_FOUND, and inserting doesn't
    // start a new one.
    EXPECT_EQ(AVLtreeSearch(&t, 1), AVL_FAILED);
    EXPECT_EQ(AVLtreeSearchAndInsert(&t, 1), AVL_FAILED);
}

TEST(Backtrack, DevicesAndInodesKeepAllSixtyFourBits) {
    prioList list = prioListInit();
    // Both inodes end in the same 32 bits, 5, so they would be taken for one if the upper half
    // were lost.
    const U64 low = 0x00000001'00000005ull, high = 0x00000002'00000005ull;
    EXPECT_EQ(backtrackInsert(&list, 7, low), AVL_INSERTED);
    EXPECT_EQ(backtrackInsert(&list, 7, high), AVL_INSERTED);
    EXPECT_EQ(backtrackInsert(&list, 7, low), AVL_PRESENT);
    // The device is tested the same way: its lower half is 7, yet it counts as a new device.
    EXPECT_EQ(backtrackInsert(&list, 0x1'00000007ull, low), AVL_INSERTED);
    EXPECT_FALSE(backtrackContains(&list, 7, 5));
    prioListDestroy(&list);
    EXPECT_EQ(list, nullptr);
}

TEST(Backtrack, DeviceJustAskedForMovesToTheFront) {
    prioList list = prioListInit();
    ASSERT_EQ(prioListInsertDevID(&list, 1), 0);
    ASSERT_EQ(prioListInsertDevID(&list, 2), 0);
    ASSERT_EQ(prioListInsertDevID(&list, 3), 0);
    // New devices go to the front, giving 3, 2, 1. Looking up 1 then makes it 1, 3, 2.
    EXPECT_EQ(list->device, 3u);
    ASSERT_NE(prioListSearchForDevID(&list, 1), nullptr);
    EXPECT_EQ(list->device, 1u);
    EXPECT_EQ(list->next->device, 3u);
    EXPECT_EQ(prioListSearchForDevID(&list, 9), nullptr);
    prioListDestroy(&list);
}

TEST(Areas, RepeatedAreasAreKeptOnceInOrder) {
    VeskInfo* ctx = initialiseVeskInfo();
    ASSERT_EQ(initialiseContextLists(ctx->options), 0);
    addFileToAreaList(ctx->options, "/data");
    addFileToAreaList(ctx->options, "/data");
    addFileToAreaList(ctx->options, "/data/*.exe");
    ctx->options.expandWildcards = 1;
    // The same text is kept a second time because it now means a wildcard area, split into /data
    // and *.exe; the earlier entry is a plain path.
    addFileToAreaList(ctx->options, "/data/*.exe");
    addFileToAreaList(ctx->options, "*.com");
    // Added last but placed first, which moves the other areas up by one.
    addRegistryToAreaList(ctx->options);
    genericList* l = ctx->options.areaList.get();
    ASSERT_EQ(howManyInList(l), 5);
    auto at = [&](int i) { return static_cast<ScanArea*>(getNthItemInList(l, i)); };
    EXPECT_EQ(at(0)->kind, AREA_REGISTRY);
    EXPECT_EQ(at(1)->path, "/data");
    EXPECT_EQ(at(2)->kind, AREA_PATH);
    EXPECT_EQ(at(2)->path, "/data/*.exe");
    EXPECT_EQ(at(3)->kind, AREA_WILDCARD);
    EXPECT_EQ(at(3)->path, "/data");
    EXPECT_EQ(at(3)->pattern, "*.exe");
    // A pattern without a directory applies to the current one.
    EXPECT_EQ(at(4)->path, ".");
    EXPECT_EQ(at(4)->pattern, "*.com");
    destroyVeskInfo(ctx);
}

TEST(Context, DefaultsAndExitCodes) {
    VeskInfo* ctx = initialiseVeskInfo();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->options.maxInfectedObjects, 100u);
    EXPECT_EQ(ctx->options.detectSecondaries, 2u);
    EXPECT_EQ(ctx->run.spinnerIndex, -1);
    EXPECT_EQ(ctx->options.quarantineOwner.mode, 0400);
    setExitCode(ctx->run, kExitThreatsLeft);
    setExitCode(ctx->run, kExitThreatsDealtWith);
    // One number carries both answers: for 0x318 the plain exit code is the upper part, 3, and the
    // extended one the low byte, 0x18.
    EXPECT_EQ(ctx->run.exitCode, 0x318u);
    EXPECT_EQ(getExitCode(ctx), 3);
    ctx->options.extendedExitCodes = 1;
    EXPECT_EQ(getExitCode(ctx), 0x18);
    // Without a context the code is still a failure, never 0.
    EXPECT_EQ(getExitCode(nullptr), 255);
    destroyVeskInfo(ctx);
}

TEST(Context, SystemTimeToCalendarRecord) {
    // The fields are year, month, weekday, day, then the time: Tuesday 5 March 2013, 14:07:09.
    SYSTEMTIME st{2013, 3, 2, 5, 14, 7, 9, 0};
    struct tm t {};
    TESKTIMEtotm(&st, &t);
    EXPECT_EQ(t.tm_mday, 5);
    // Months count from 0 in struct tm and years from 1900, so March is 2 and 2013 is 113.
    EXPECT_EQ(t.tm_mon, 2);
    EXPECT_EQ(t.tm_year, 113);
    EXPECT_EQ(t.tm_wday, 2);
    EXPECT_EQ(t.tm_hour, 14);
    EXPECT_EQ(t.tm_min, 7);
    EXPECT_EQ(t.tm_sec, 9);
    // The day of the year is not worked out: 5 March would be 63, so callers can't rely on this
    // field.
    EXPECT_EQ(t.tm_yday, 0);
    EXPECT_EQ(t.tm_isdst, 0);
}

}  // namespace
