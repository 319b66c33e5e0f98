#include "store/source_workflows.hpp"

#include <utility>

#include "common/text.hpp"

namespace vexo::store::workflow {

namespace {

// The write turn, before a write's transaction. Newly taken by this process, no live process
// holds it: a write marked unfinished was left by one that ended before its graph took its rows.
WriteTurn take_turn(FileRows& rows, const Services& services) {
    WriteTurn turn = services.take_write_turn();
    if (turn.first && rows.unfinished()) services.note_left_undone();
    return turn;
}

}  // namespace

Added add_path(FileRows& rows, const Services& services, PathWrite write, bool term_graph_later) {
    WriteTurn turn = take_turn(rows, services);
    std::string name = write.name;
    Added out;
    out.written = rows.write_path(std::move(write));
    services.take_entries(out.written.recounted, name);
    services.publish_chunk_count();
    double start = services.now_ms();
    if (term_graph_later) {
        services.rebuild_without_term_graph();
        out.turn = std::move(turn.held);
    } else {
        services.rebuild_index();
    }
    out.index_ms = services.now_ms() - start;
    if (!term_graph_later) rows.finished();
    services.mark_artifacts_stale();
    services.save_sources();
    return out;
}

double finish_adds(FileRows& rows, const Services& services) {
    double start = services.now_ms();
    services.build_term_graph();
    double took = services.now_ms() - start;
    rows.finished();
    return took;
}

Refreshed refresh(FileRows& rows, const Services& services, RefreshRows refresh) {
    WriteTurn turn = take_turn(rows, services);
    Refreshed out = rows.write_refresh(std::move(refresh));
    services.publish_chunk_count();
    // The refresh's own entry is changed in place: its type, path and watch stay the caller's.
    services.take_entries(out.recounted, {});
    services.save_sources();
    services.rebuild_index();
    rows.finished();
    services.mark_artifacts_stale();
    return out;
}

Removed remove_source(FileRows& rows, const Services& services, const std::string& name) {
    if (!services.listed(name)) return {};
    // Stored answers are marked before their rows go: a crash between the two leaves answers
    // that are stale needlessly, never answers that cite rows no longer there as current.
    services.mark_artifacts_stale();
    WriteTurn turn = take_turn(rows, services);
    auto released = rows.remove_source(name);
    Removed out{1, released.rows_removed};
    if (!released.recounted.empty()) services.take_entries(released.recounted, {});
    services.forget(name);
    services.publish_chunk_count();
    // Rows left (other sources', agent memories') are indexed again; none left, the index empties.
    if (services.total_chunks() > 0) {
        services.rebuild_index();
    } else {
        services.reset_index();
        services.build_term_graph();  // as a build over no rows leaves it
    }
    rows.finished();
    services.save_sources();
    return out;
}

Removed remove_all(CorpusDb& db, const Services& services, std::int64_t sources) {
    Removed out{sources, db.count_chunks()};
    services.clear_artifacts_with_rows();
    services.forget_all();
    services.publish_chunk_count();
    services.reset_index();
    services.save_sources();
    return out;
}

void rebuild_index(const IndexServices& services) {
    std::shared_ptr<void> held = services.hold_index();
    std::int64_t count = services.total_chunks(), most = services.max_chunks();
    if (count > most)
        services.say("  WARNING: " + text::format_thousands(count) + " chunks exceeds recommended max (" +
                     text::format_thousands(most) + "). Consider removing sources or increasing RAM.");
    bool replays = services.takes_changes();
    if (replays) services.catch_up();
    // The fusion retriever builds from a whole map; without a pipeline that replays changes, so
    // does the pipeline.
    if (!replays || services.fusion_attached()) services.build_from_map(!replays);
    services.build_term_graph();
}

namespace {

std::string start_up_line(index_catch_up::Road road, std::size_t changes, const std::string& took) {
    using Road = index_catch_up::Road;
    std::string caught_up = changes ? " and caught up with " + text::format_thousands(static_cast<long long>(changes)) +
                                          (changes == 1 ? " change" : " changes")
                                    : std::string();
    switch (road) {
        case Road::Built: return "  Background indexing complete: " + took;
        case Road::FromFile: return "  Index loaded from index.bin" + caught_up + ": " + took;
        case Road::Held: return "  Index already held" + caught_up + ": " + took;
    }
    return {};
}

}  // namespace

void start_up_index(const StartUpServices& services) {
    std::shared_ptr<void> held = services.hold_index();
    if (services.newer_build_ran()) return;  // its snapshot is older than what the index holds
    try {
        bool catch_up = services.takes_changes();
        std::string n = text::format_thousands(catch_up ? services.total_chunks() : services.snapshot_size());
        double start = services.now_s();
        auto build_line = [&] {
            services.say("  Background indexing " + n + " chunks...");
            start = services.now_s();
        };
        index_catch_up::Outcome out{true, false, index_catch_up::Road::Built, 0, {}};
        if (catch_up) {
            out = services.catch_up(build_line);
        } else {
            build_line();
            services.index_snapshot();
        }
        // The rows the index came up to: another process may have committed since the count was read.
        if (catch_up) n = text::format_thousands(out.rows);
        services.say(start_up_line(out.road, out.replayed,
                                   n + " chunks in " + text::format_fixed(services.now_s() - start, 1) + "s"));
    } catch (...) {
        std::optional<std::string> message = services.ordinary_failure(std::current_exception());
        if (!message) throw;
        services.say("  Background indexing failed: " + *message);
    }
}

}  // namespace vexo::store::workflow
