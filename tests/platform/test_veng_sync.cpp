/*
 * Checks semaphores and mutexes reached through VENG_SYNC handles, and the function that turns a
 * name and a seed into a System V IPC key. In-process and named objects go through the same wait,
 * lock, release and destroy calls and differ in how they are made: a named one can be opened again
 * by a second handle or another process. The names end in the process id, so that test runs going
 * on at the same time do not meet in one kernel object.
 */
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/VengSync.h"

namespace {

TEST(VengSync, NamedSetKey) {
    EXPECT_EQ(VENG_NamedSetKey("", VENG_SEMAPHORE_SEED), 12345);
    EXPECT_EQ(VENG_NamedSetKey("", VENG_MUTEX_SEED), 54321);
    // One byte: (seed >> 25) + b + (seed << 7).
    EXPECT_EQ(VENG_NamedSetKey("A", 12345), (12345 >> 25) + 'A' + (12345 << 7));
    // A byte above 0x7F counts as negative.
    EXPECT_EQ(VENG_NamedSetKey("\xFF", 12345), (12345 << 7) - 1);
    // The names differ in their last byte, which the last step simply adds, so the two keys end up
    // one apart.
    EXPECT_NE(VENG_NamedSetKey("abc", 12345), VENG_NamedSetKey("abd", 12345));
}

TEST(VengSync, InProcessObjects) {
    VENG_SYNC s = nullptr;
    EXPECT_EQ(VENG_CreateSemaphore(&s, -1), VENG_BAD_ARGUMENT);
    ASSERT_EQ(VENG_CreateSemaphore(&s, 1), VENG_OK);
    // The single unit is taken at once. With a second argument of 0 the next wait reports
    // VENG_WOULD_BLOCK instead of sleeping.
    EXPECT_EQ(VENG_WaitSemaphore(s, 0), VENG_OK);
    EXPECT_EQ(VENG_WaitSemaphore(s, 0), VENG_WOULD_BLOCK);
    S32 previous = -1;
    EXPECT_EQ(VENG_ReleaseSemaphore(s, &previous), VENG_OK);
    // The count from before the release is handed back: 0, since the only unit had been taken.
    EXPECT_EQ(previous, 0);
    EXPECT_EQ(VENG_WaitSemaphore(s, 1), VENG_OK);
    EXPECT_EQ(VENG_DestroySemaphore(&s), VENG_OK);
    EXPECT_EQ(s, nullptr);

    VENG_SYNC m = nullptr;
    ASSERT_EQ(VENG_CreateMutex(&m), VENG_OK);
    EXPECT_EQ(VENG_LockMutex(m, 1), VENG_OK);
    EXPECT_EQ(VENG_LockMutex(m, 0), VENG_WOULD_BLOCK);
    EXPECT_EQ(VENG_ReleaseMutex(m), VENG_OK);
    EXPECT_EQ(VENG_LockMutex(m, 0), VENG_OK);
    EXPECT_EQ(VENG_ReleaseMutex(m), VENG_OK);
    EXPECT_EQ(VENG_DestroyMutex(&m), VENG_OK);
}

TEST(VengSync, NamedSemaphoreSharedWithAChild) {
    std::string name = "zelmor-test-sem-" + std::to_string(getpid());
    VENG_SYNC a = nullptr;
    EXPECT_EQ(VENG_OpenNamedSemaphore(&a, name.c_str()), VENG_SEMAPHORE_FAILURE)
        << "does not exist yet";
    ASSERT_EQ(VENG_CreateNamedSemaphore(&a, 0, name.c_str()), VENG_OK);
    EXPECT_EQ(VENG_WaitSemaphore(a, 0), VENG_WOULD_BLOCK);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        VENG_SYNC b = nullptr;
        int r = VENG_OpenNamedSemaphore(&b, name.c_str());
        if (r == VENG_OK) r = VENG_ReleaseSemaphore(b, nullptr);
        if (r == VENG_OK) r = VENG_DestroySemaphore(&b);
        // _exit skips the exit handlers and stream flushing inherited from the parent, and the
        // result code travels back as the exit status.
        _exit(r);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), VENG_OK);
    // The child has already destroyed its own handle, so this also shows that the set outlives one
    // of its users.
    EXPECT_EQ(VENG_WaitSemaphore(a, 1), VENG_OK) << "the child's release is seen here";
    EXPECT_EQ(VENG_WaitSemaphore(a, 0), VENG_WOULD_BLOCK);

    key_t key = VENG_NamedSetKey(name.c_str(), VENG_SEMAPHORE_SEED);
    EXPECT_EQ(VENG_DestroySemaphore(&a), VENG_OK);
    errno = 0;
    // Without IPC_CREAT semget only looks the key up, so ENOENT proves that the set is gone.
    EXPECT_EQ(semget(key, 0, 0700), -1) << "the last user removes the set";
    EXPECT_EQ(errno, ENOENT);
}

TEST(VengSync, NamedMutex) {
    std::string name = "zelmor-test-mutex-" + std::to_string(getpid());
    VENG_SYNC m = nullptr, again = nullptr;
    EXPECT_EQ(VENG_OpenNamedMutex(&m, name.c_str()), VENG_MUTEX_FAILURE);
    ASSERT_EQ(VENG_CreateNamedMutex(&m, name.c_str()), VENG_OK);
    ASSERT_EQ(VENG_OpenNamedMutex(&again, name.c_str()), VENG_OK);
    EXPECT_EQ(VENG_LockMutex(m, 0), VENG_OK);
    // Both handles stand for one lock: taking it through m keeps again out, even within one
    // thread.
    EXPECT_EQ(VENG_LockMutex(again, 0), VENG_WOULD_BLOCK);
    EXPECT_EQ(VENG_ReleaseMutex(m), VENG_OK);
    EXPECT_EQ(VENG_LockMutex(again, 1), VENG_OK);
    EXPECT_EQ(VENG_ReleaseMutex(again), VENG_OK);
    EXPECT_EQ(VENG_DestroyMutex(&again), VENG_OK);
    EXPECT_EQ(VENG_DestroyMutex(&m), VENG_OK);
    EXPECT_EQ(VENG_CreateNamedMutex(&m, nullptr), VENG_BAD_ARGUMENT);
    EXPECT_EQ(VENG_LockMutex(nullptr, 1), VENG_BAD_ARGUMENT);
}

}  // namespace
