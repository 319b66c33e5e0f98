// The index's text tables (stems, document ids) against a plain map: every lookup agrees through
// inserts, replacements and removals that leave gaps in the probe runs, including runs that wrap
// past the last slot.
#include "check.hpp"

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/string_table.hpp"

using vexo::engine::StringTable;

namespace {

// Checks the table against an unordered_map over 20,000 random steps for pools of 3, 40 and 700
// names. The ids vector only grows: each assign appends a row, and the table keeps row numbers
// into it. That is why every call takes ids, to compare texts through them.
void agrees_with_a_map() {
    std::mt19937 rng(11);
    for (int names : {3, 40, 700}) {
        StringTable table;
        std::vector<std::string> ids;  // one per row, repeated as an index's rows repeat them
        std::unordered_map<std::string, uint32_t> model;
        bool agreed = true;
        for (int step = 0; step < 20000; ++step) {
            const std::string id = "doc" + std::to_string(rng() % names);
            // One step in three erases the id's current row. An id the model does not hold is
            // skipped, so erase is only asked for a present row.
            if (rng() % 3 == 0) {
                auto it = model.find(id);
                if (it != model.end()) {
                    table.erase(ids, it->second);
                    model.erase(it);
                }
            } else {
                ids.push_back(id);
                const auto row = static_cast<uint32_t>(ids.size() - 1);
                // For a text already present, assign gives back its previous row. The model's own
                // record must match before the new row replaces it.
                const auto previous = table.assign(ids, row);
                auto it = model.find(id);
                agreed &= it == model.end() ? !previous : previous == it->second;
                model[id] = row;
            }
            // A full sweep runs on every 97th step and on each of the last 99 steps. It probes
            // every name, present or absent, and checks the size.
            if (step % 97 == 0 || step > 19900) {
                for (int n = 0; n < names; ++n) {
                    const std::string probe = "doc" + std::to_string(n);
                    auto it = model.find(probe);
                    const uint32_t* found = table.find(ids, probe);
                    agreed &= it == model.end() ? !found : (found && *found == it->second);
                    agreed &= table.contains(ids, probe) == (it != model.end());
                }
                agreed &= table.size() == model.size();
            }
        }
        check(agreed, "the table gives each id's row as a map does (" + std::to_string(names) + " names)");
    }
}

// Interning "b", "a", "b", "c", "a" gives 0, 1, 0, 2, 1. Only first sightings set fresh and are
// appended to terms.
void interns_each_text_once() {
    StringTable table;
    std::vector<std::string> terms;
    std::vector<uint32_t> got;
    std::vector<bool> fresh_ones;
    for (const char* t : {"b", "a", "b", "c", "a"}) {
        bool fresh = false;
        got.push_back(table.intern(terms, t, fresh));
        fresh_ones.push_back(fresh);
    }
    check(got == std::vector<uint32_t>{0, 1, 0, 2, 1}, "a text keeps the place it first got");
    check(fresh_ones == std::vector<bool>{true, true, false, true, false}, "only a new text is fresh");
    check(terms == std::vector<std::string>{"b", "a", "c"} && table.size() == 3, "each text is held once");
}

}  // namespace

int main() {
    agrees_with_a_map();
    interns_each_text_once();
    return native_test::finish("string_table");
}
