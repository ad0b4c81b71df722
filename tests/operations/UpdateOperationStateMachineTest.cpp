/*
 * Tries each ordered pair of states from the first enumerator to recoveryRequired and compares the
 * state machine's answer with a hand-written table. A new machine is placed in the first state and
 * asked to move to the second; the table alone decides whether a move or a refusal is expected. A
 * refusal has to name both states and leave the machine as it was. A second test covers reading a
 * state from its text and telling ended states from running ones.
 */
#include "operations/UpdateOperationStateMachine.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace tandrel {
namespace {

using S = UpdateOperationState;

// The table of allowed moves as the run states are specified: 47 pairs.
const std::set<std::pair<S, S>>& allowedMoves() {
    // A pair missing here is expected to be refused. That covers a state moving to itself, and
    // each move out of completed, failed, cancelled, requiresUserAction and recoveryRequired, none
    // of which stands first in a pair.
    static const std::set<std::pair<S, S>> moves = {
        {S::idle, S::queued},
        {S::idle, S::running},
        {S::queued, S::running},
        {S::queued, S::planning},
        {S::queued, S::cancelling},
        {S::running, S::cancelling},
        {S::running, S::completed},
        {S::running, S::failed},
        {S::running, S::cancelled},
        {S::running, S::requiresUserAction},
        {S::planning, S::awaitingConfirmation},
        {S::planning, S::downloading},
        {S::planning, S::authenticating},
        {S::planning, S::cancelling},
        {S::planning, S::failed},
        {S::planning, S::requiresUserAction},
        {S::awaitingConfirmation, S::downloading},
        {S::awaitingConfirmation, S::authenticating},
        {S::awaitingConfirmation, S::cancelling},
        {S::awaitingConfirmation, S::failed},
        {S::downloading, S::authenticating},
        {S::downloading, S::cancelling},
        {S::downloading, S::failed},
        {S::authenticating, S::staging},
        {S::authenticating, S::cancelling},
        {S::authenticating, S::failed},
        {S::authenticating, S::requiresUserAction},
        {S::staging, S::quiescing},
        {S::staging, S::cancelling},
        {S::staging, S::failed},
        {S::quiescing, S::committing},
        {S::quiescing, S::cancelling},
        {S::quiescing, S::failed},
        {S::committing, S::postVerifying},
        {S::committing, S::cancelling},
        {S::committing, S::rollingBack},
        {S::committing, S::failed},
        {S::postVerifying, S::cancelling},
        {S::postVerifying, S::rollingBack},
        {S::postVerifying, S::completed},
        {S::postVerifying, S::failed},
        {S::cancelling, S::rollingBack},
        {S::cancelling, S::failed},
        {S::cancelling, S::cancelled},
        {S::rollingBack, S::failed},
        {S::rollingBack, S::cancelled},
        {S::rollingBack, S::recoveryRequired},
    };
    return moves;
}

TEST(UpdateOperationStateMachineTest, EveryPairOfStatesFollowsTheTable) {
    // A set drops duplicates silently, so a pair typed twice shows up here as a size below 47.
    ASSERT_EQ(allowedMoves().size(), 47u);
    int allowed = 0;
    // The loop relies on the enumerators running from 0 without gaps and on recoveryRequired being
    // the last one. A state added after it would not be tried.
    for (int from = 0; from <= static_cast<int>(S::recoveryRequired); ++from) {
        for (int to = 0; to <= static_cast<int>(S::recoveryRequired); ++to) {
            const S a = static_cast<S>(from);
            const S b = static_cast<S>(to);
            SCOPED_TRACE(std::string(rawValue(a)) + " -> " + std::string(rawValue(b)));
            UpdateOperationStateMachine machine{a};
            const auto moved = machine.transition(b);
            if (allowedMoves().contains({a, b})) {
                ++allowed;
                EXPECT_TRUE(moved.has_value());
                EXPECT_EQ(machine.state, b);
            } else {
                // This has to be an ASSERT, because the next line reads error(), which must not be
                // read from a result that holds a value.
                ASSERT_FALSE(moved.has_value());
                EXPECT_EQ(moved.error(), (UpdateOperationTransitionError{a, b}));
                EXPECT_EQ(machine, UpdateOperationStateMachine{a});  // unchanged after the refusal
            }
        }
    }
    // Counts the table pairs the loops really reached. A pair using a state outside the loop's
    // range would leave this below 47.
    EXPECT_EQ(allowed, 47);
}

TEST(UpdateOperationStateMachineTest, StatesReadOnlyFromTheirExactRawText) {
    EXPECT_EQ(updateOperationStateFromRaw("queued"), S::queued);
    EXPECT_EQ(updateOperationStateFromRaw("postVerifying"), S::postVerifying);
    // Letter case counts, and an underscore spelling is not converted, so both give nullopt.
    EXPECT_EQ(updateOperationStateFromRaw("Queued"), std::nullopt);
    EXPECT_EQ(updateOperationStateFromRaw("post_verifying"), std::nullopt);
    EXPECT_TRUE(isTerminal(S::recoveryRequired));
    EXPECT_FALSE(isTerminal(S::rollingBack));
}

}  // namespace
}  // namespace tandrel
