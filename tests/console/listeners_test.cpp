// SPDX-License-Identifier: MIT
// Listeners of one event: each added and removed on its own, whatever the others do, and
// whichever of list and subscription goes first.
#include "console/listeners.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tiltcal::console {
namespace {

using ::testing::ElementsAre;

TEST(Listeners, EachHearsInOrderUntilItsOwnSubscriptionGoes) {
    Listeners<int> event;
    std::vector<std::string> heard;
    Subscription a = event.add([&](int v) { heard.push_back("a" + std::to_string(v)); });
    Subscription b = event.add([&](int v) { heard.push_back("b" + std::to_string(v)); });
    auto c = std::make_unique<Subscription>(
        event.add([&](int v) { heard.push_back("c" + std::to_string(v)); }));

    event(1);
    b.reset();
    event(2);
    c.reset();  // destroyed: the same as reset
    Subscription moved = std::move(a);
    event(3);
    moved.reset();
    event(4);

    EXPECT_THAT(heard, ElementsAre("a1", "b1", "c1", "a2", "c2", "a3"));
    EXPECT_TRUE(event.empty());
    EXPECT_FALSE(moved.active());

    // A subscription given another listener lets go of the one it held.
    Subscription s = event.add([&](int) { heard.push_back("A"); });
    s = event.add([&](int) { heard.push_back("B"); });
    heard.clear();
    event(5);
    EXPECT_THAT(heard, ElementsAre("B"));
}

TEST(Listeners, ChangesWhileTheEventIsToldTakeEffectAtOnceAndSpareTheOthers) {
    Listeners<> event;
    std::vector<std::string> heard;
    Subscription second;
    Subscription added;
    Subscription first = event.add([&] {
        heard.push_back("first");
        second.reset();  // removed before its turn: not called
        if (!added.active()) {
            added = event.add([&] { heard.push_back("added"); });  // from the next event on
        }
    });
    second = event.add([&] { heard.push_back("second"); });
    Subscription third = event.add([&] {
        heard.push_back("third");
        third.reset();  // removes itself while it runs
    });

    event();
    event();

    EXPECT_THAT(heard, ElementsAre("first", "third", "first", "added"));
}

// A listener that tells the event again from inside (a reading that leads to another) and takes
// itself off in the inner call: the outer call still tells the others, in order.
TEST(Listeners, ANestedCallThatRemovesItsListenerSparesTheOuterCall) {
    Listeners<int> event;
    std::vector<std::string> heard;
    Subscription a, b, c;
    a = event.add([&](int depth) {
        heard.push_back("a" + std::to_string(depth));
        if (depth == 0) {
            event(1);
        } else {
            a.reset();
        }
    });
    b = event.add([&](int depth) { heard.push_back("b" + std::to_string(depth)); });
    c = event.add([&](int depth) { heard.push_back("c" + std::to_string(depth)); });

    event(0);
    event(2);

    EXPECT_THAT(heard, ElementsAre("a0", "a1", "b1", "c1", "b0", "c0", "b2", "c2"));
}

TEST(Listeners, ASubscriptionMayOutliveItsList) {
    Subscription kept;
    {
        Listeners<int> event;
        kept = event.add([](int) {});
    }
    kept.reset();  // the list is gone: nothing to do
    EXPECT_FALSE(kept.active());
}

}  // namespace
}  // namespace tiltcal::console
