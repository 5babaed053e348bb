#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "foundation/core/LivenessToken.h"

using foundation::LivenessToken;

namespace {

// An owner that queues work for later, the way loop objects do.
struct Owner {
    LivenessToken<Owner> token{this};
    int calls = 0;
};

}  // namespace

TEST(LivenessToken, WatchAnswersTheOwnerUntilItGoes) {
    auto owner = std::make_unique<Owner>();
    LivenessToken<Owner>::Watch watch = owner->token.watch();
    LivenessToken<Owner>::Watch copy = watch;
    EXPECT_EQ(watch.get(), owner.get());
    EXPECT_TRUE(copy);
    owner.reset();
    EXPECT_EQ(watch.get(), nullptr);
    EXPECT_FALSE(copy);
    EXPECT_FALSE(LivenessToken<Owner>::Watch());
}

TEST(LivenessToken, EndedTokenAnswersNullBeforeTheOwnerGoes) {
    Owner owner;
    auto watch = owner.token.watch();
    owner.token.end();
    EXPECT_EQ(watch.get(), nullptr);
    EXPECT_EQ(owner.token.watch().get(), nullptr);
    owner.token.end();  // twice is harmless
}

// Queued work that destroys the owner: the work after it finds the owner gone, even
// within the same pass over the queue.
TEST(LivenessToken, WorkQueuedBehindTheOwnersEndDoesNothing) {
    auto owner = std::make_unique<Owner>();
    std::vector<std::function<void()>> queue;
    auto watch = owner->token.watch();
    queue.push_back([watch] {
        if (Owner* o = watch.get()) ++o->calls;
    });
    queue.push_back([&owner] { owner.reset(); });
    queue.push_back([watch] {
        if (Owner* o = watch.get()) ++o->calls;  // would be a use after free
    });
    Owner* seen = owner.get();
    int before = 0;
    queue[0]();
    before = seen->calls;
    queue[1]();
    queue[2]();
    EXPECT_EQ(before, 1);
    EXPECT_FALSE(watch);
}
