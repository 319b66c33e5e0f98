#include "query/term_graph_choices.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "query/term_graph_codec.hpp"

namespace vexo::query::graph_state {

namespace {

void put_partners(std::string& out, const Partners& partners) {
    put_varint(out, partners.size());
    std::uint32_t previous = 0;
    for (const auto& p : partners) {
        put_varint(out, p.id - previous);
        put_varint(out, p.n);
        previous = p.id;
    }
}

const unsigned char* get_partners(const unsigned char* at, const unsigned char* end, Partners& out) {
    std::uint64_t count;
    at = get_varint(at, end, count);
    if (count > static_cast<std::uint64_t>(end - at)) throw Inconsistent{};
    out.clear();
    out.reserve(count);
    std::uint64_t id = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t step, n;
        at = get_varint(at, end, step);
        at = get_varint(at, end, n);
        id += step;
        if (id > std::numeric_limits<std::uint32_t>::max() || n > std::numeric_limits<std::uint32_t>::max() ||
            (i > 0 && step == 0))
            throw Inconsistent{};
        out.push_back({static_cast<std::uint32_t>(id), static_cast<std::uint32_t>(n)});
    }
    return at;
}

const std::string& bytes_of(const sql::Value& value) {
    if (auto* b = std::get_if<sql::Blob>(&value)) return b->bytes;
    throw Inconsistent{};
}

}  // namespace

sql::Blob encode_choice(const Choice& choice) {
    sql::Blob blob;
    put_varint(blob.bytes, choice.above);
    char floor[sizeof(double)];
    std::memcpy(floor, &choice.floor, sizeof floor);
    blob.bytes.append(floor, sizeof floor);
    put_partners(blob.bytes, choice.candidates);
    put_partners(blob.bytes, choice.near);
    return blob;
}

Choice decode_choice(const sql::Value& value) {
    const std::string& bytes = bytes_of(value);
    const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = at + bytes.size();
    Choice out;
    std::uint64_t above;
    at = get_varint(at, end, above);
    if (above > std::numeric_limits<std::uint32_t>::max() || end - at < static_cast<std::ptrdiff_t>(sizeof(double)))
        throw Inconsistent{};
    out.above = static_cast<std::uint32_t>(above);
    std::memcpy(&out.floor, at, sizeof(double));
    at += sizeof(double);
    if (!std::isfinite(out.floor) || out.floor < 0) throw Inconsistent{};
    at = get_partners(at, end, out.candidates);
    at = get_partners(at, end, out.near);
    if (at != end) throw Inconsistent{};
    return out;
}

ChoiceCount::ChoiceCount(std::vector<std::int64_t> windows, std::int64_t reference, double reach,
                         const std::vector<double>& kth_ratios)
    : windows_(std::move(windows)), reference_(reference), reach_(reach), choices_(windows_.size()) {
    for (std::size_t id = 0; id < choices_.size(); ++id)
        choices_[id].floor = floor_for(id < kth_ratios.size() ? kth_ratios[id] : 0, reach);
}

void ChoiceCount::offer(std::uint32_t to, std::uint32_t partner, std::uint32_t n, double ratio) {
    Choice& c = choices_[to];
    if (ratio >= c.floor) c.candidates.push_back({partner, n});
}

void ChoiceCount::add(std::uint32_t a, const std::vector<PairRec>& row) {
    for (const auto& p : row) {
        const double ratio = reference_ratio(p.n, windows_[a], windows_[p.b], reference_);
        switch (side_of(ratio, reach_)) {
            case Side::Above:
                ++choices_[a].above;
                ++choices_[p.b].above;
                break;
            case Side::Near:
                choices_[a].near.push_back({p.b, p.n});
                break;
            case Side::Below:
                break;
        }
        offer(a, p.b, p.n, ratio);
        offer(p.b, a, p.n, ratio);
    }
}

std::vector<Choice> ChoiceCount::take() {
    auto by_id = [](const Partner& x, const Partner& y) { return x.id < y.id; };
    for (auto& c : choices_) {
        std::sort(c.candidates.begin(), c.candidates.end(), by_id);
        std::sort(c.near.begin(), c.near.end(), by_id);
    }
    return std::move(choices_);
}

}  // namespace vexo::query::graph_state
