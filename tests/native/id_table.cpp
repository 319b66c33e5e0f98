// The index's id table against a plain map: every lookup agrees through inserts, replacements
// and removals that leave gaps in the probe runs, including runs that wrap past the last slot.
#include "check.hpp"

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/id_table.hpp"

using vexo::engine::IdTable;

namespace {

void agrees_with_a_map() {
    std::mt19937 rng(11);
    for (int names : {3, 40, 700}) {
        IdTable table;
        std::vector<std::string> ids;  // one per row, repeated as an index's rows repeat them
        std::unordered_map<std::string, uint32_t> model;
        bool agreed = true;
        for (int step = 0; step < 20000; ++step) {
            const std::string id = "doc" + std::to_string(rng() % names);
            if (rng() % 3 == 0) {
                auto it = model.find(id);
                if (it != model.end()) {
                    table.erase(ids, it->second);
                    model.erase(it);
                }
            } else {
                ids.push_back(id);
                const auto row = static_cast<uint32_t>(ids.size() - 1);
                const auto previous = table.assign(ids, row);
                auto it = model.find(id);
                agreed &= it == model.end() ? !previous : previous == it->second;
                model[id] = row;
            }
            if (step % 97 == 0 || step > 19900) {
                for (int n = 0; n < names; ++n) {
                    const std::string probe = "doc" + std::to_string(n);
                    auto it = model.find(probe);
                    const auto found = table.find(ids, probe);
                    agreed &= it == model.end() ? !found : found == it->second;
                    agreed &= table.contains(ids, probe) == (it != model.end());
                }
                agreed &= table.size() == model.size();
            }
        }
        check(agreed, "the table gives each id's row as a map does (" + std::to_string(names) + " names)");
    }
}

}  // namespace

int main() {
    agrees_with_a_map();
    return native_test::finish("id_table");
}
