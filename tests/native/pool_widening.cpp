// The one pool-widening loop, and the guarded retriever's stages run through it.
#include <string>
#include <vector>

#include "check.hpp"
#include "fusion/confidence.hpp"
#include "query/pool_widening.hpp"

using vexo::query::widen_pool;

// The loop's pools in the order tried, when each call answers the next entry of `answers`; past
// its end, the pool just tried (a loop without the guard fails here rather than running forever).
static void sizes_tried_in_order() {
    struct Case {
        const char* what;
        std::size_t first;
        std::vector<std::size_t> answers;
        std::vector<std::size_t> tried;
    };
    const std::vector<Case> cases = {
        {"widens until told to stop", 100, {400, 1600, 0}, {100, 400, 1600}},
        {"0 at once: one pool", 100, {0}, {100}},
        {"the same size again stops", 100, {400, 400}, {100, 400}},
        {"a smaller size stops", 400, {100, 1600}, {400}},
        {"a callback that never stops asking for the same pool", 50, {}, {50}},
        {"the first pool is always tried, even 0", 0, {7, 0}, {0, 7}},
    };
    for (const Case& c : cases) {
        std::vector<std::size_t> tried;
        const std::size_t last = widen_pool(c.first, [&](std::size_t pool) {
            tried.push_back(pool);
            if (tried.size() <= c.answers.size()) return c.answers[tried.size() - 1];
            return tried.size() < 50 ? pool : 0;
        });
        check(tried == c.tried && last == c.tried.back(), c.what);
    }
}

// run_stages over stage lists the guard's constructor never builds but a caller may set.
static void stage_lists() {
    using namespace vexo::fusion;
    struct Case {
        const char* what;
        std::vector<long long> stages;
        std::vector<long long> fetched;
        long long candidate_pool;
        long long stages_tried;
        bool expanded;
    };
    const std::vector<Case> cases = {
        {"no stage: nothing is fetched", {}, {}, 0, 0, false},
        {"a stage below 1 is still asked for", {-5, 300}, {-5, 300}, 300, 2, true},
        {"a stage no wider than the one before ends the run", {500, 200, 1000}, {500}, 500, 1, false},
        {"a repeated stage ends the run", {200, 200}, {200}, 200, 1, false},
    };
    for (const Case& c : cases) {
        std::vector<long long> fetched;
        GuardCalls calls{[&](long long pool) -> std::size_t {
                             fetched.push_back(pool);
                             return 3;
                         },
                         [](std::size_t n) { return std::vector<double>(n, 0.0); }};  // flat: LOW
        GuardOutcome out = run_stages(c.stages, calls, Thresholds{});
        check(fetched == c.fetched && out.candidate_pool == c.candidate_pool && out.stages_tried == c.stages_tried &&
                  out.expanded == c.expanded,
              c.what);
    }
}

int main() {
    sizes_tried_in_order();
    stage_lists();
    return native_test::finish("pool_widening");
}
